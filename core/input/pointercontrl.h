// The input channel of a stream: reads the receiver's 8-byte input messages
// from its TCP port 52020 on a thread of its own and injects them into the
// local desktop (mouse, keys, characters, touch), or hands every message
// unchanged to the companion service when that service runs. Getting ready to
// inject (the screen's size, the touch device) happens on that thread too: on a
// Wayland desktop it may ask the desktop's user, which can take minutes, and
// the thread that makes the channel must not wait for that answer.
#pragma once

#include "platform/touch.h"

#include <QMap>
#include <QMutex>
#include <QThread>

#include <atomic>

class QTcpSocket;
class QUdpSocket;
class desktop_mouse;

class pointercontrl : public QThread
{
    Q_OBJECT
public:
    static constexpr quint16 kInputPort = 52020;
    static constexpr quint16 kServicePorts[2] = {51060, 51050};
    // What is read ahead of the injection (8192 messages): a receiver that sends
    // faster than the desktop takes its input waits for the channel, instead of
    // piling up here a backlog that would go on moving the pointer for minutes.
    static constexpr qint64 kReadBufferBytes = 64 * 1024;

    // Starts the thread, which connects to the receiver at once; returns without
    // waiting for the desktop. Once *streamStop is non-zero (the stream it belongs
    // to is asked to end) nothing more is injected.
    explicit pointercontrl(const QString &address, const std::atomic<int> *streamStop = nullptr);
    // Ends the thread; a question the desktop still puts to its user is withdrawn.
    ~pointercontrl() override;

    // The cursor sender to pause while an injected button is down; null detaches.
    void setDesktopMouse(desktop_mouse *mouse);

    // Acts on one 8-byte message of the receiver, as if it had come on the channel.
    void handleMessage(const uchar message[8]);

public slots:
    void dataReceived2();

protected:
    void run() override;

private:
    // Message kinds.
    void touchMessage();
    void characterMessage();
    void keyMessage();
    void mouseMessage();
    void mouseMessageLittleEndian();

    // Touch and slide show.
    void prepareTouch();
    bool isSlideShow();
    void touchNormal(int action, int px, int py);
    void touchSlideShow(int action, int px, int py);
    void mouseSlideShow(int action, int ax, int ay);
    void placeContact(int index, int x, int y, int pressure);
    void injectContacts(int count);
    void arrowKey(int virtualKey);

    // The user has the desktop back: the channel or its stream is being stopped.
    bool halted() const;
    void sendMouse(unsigned flags, int ax, int ay, int wheel);
    QRect screen();

    QTcpSocket *m_socket = nullptr;
    QString *m_address = nullptr;
    bool m_twoFinger = false;
    QMap<quint32, quint8> m_virtualKeys;
    QMap<quint32, quint8> m_extended;
    uchar m_message[8] = {};
    platform::Touch::Contact m_contacts[2];
    int m_touchAvailable = 0;
    desktop_mouse *m_mouse = nullptr;
    QMutex m_mouseLock;
    bool m_forward = false;
    QUdpSocket *m_forwardSocket = nullptr;
    int m_lastX = 0;
    int m_lastY = 0;
    // Set by the destructor: ends a wait for the desktop's user on the channel's thread.
    std::atomic<int> m_stopping{0};
    const std::atomic<int> *m_streamStop = nullptr;
};
