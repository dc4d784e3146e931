// Sends the local cursor position, mapped into the receiver's 1920 x 1080
// space, about 60 times a second as a 32-byte datagram to UDP port 51050.
// The input channel pauses it while an injected mouse button is down.
#pragma once

#include "core/workers/ethread.h"

#include <QByteArray>
#include <QSize>
#include <QString>

#include <atomic>

class desktop_mouse : public EThread
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 51050;

    explicit desktop_mouse(const QString &address);
    ~desktop_mouse() override;

    // Both block until the sending loop has begun or ended.
    void startSendMouse();
    void stopSendMouse();

    bool isPaused() const { return m_paused.load(); }

    // The datagram for a cursor at (x, y) on a screen of that size. Without a
    // cursor (or without a screen to scale by) the previous position, kept
    // in lastX and lastY, is sent again.
    static QByteArray datagram(bool hasCursor, int x, int y, const QSize &screen, int *lastX, int *lastY);

public slots:
    // Datagrams are skipped while paused; the loop keeps its rhythm.
    void pauseSendMouse(bool pause);

protected:
    void runnable() override;

private:
    QString m_address;
    // Set by the input channel's thread, read by the sending loop.
    std::atomic<bool> m_paused{false};
};
