// Sends the local cursor position, mapped into the receiver's 1920 x 1080
// space, about 60 times a second as a 32-byte datagram to UDP port 51050.
// The input channel pauses it while an injected mouse button is down.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QSize>
#include <QString>

#include <atomic>

class QThread;

class desktop_mouse : public QObject
{
    Q_OBJECT
public:
    explicit desktop_mouse(const QString &address);
    ~desktop_mouse() override;

    void startSendMouse();
    void stopSendMouse();

    // The datagram for a cursor at (x, y) on a screen of that size; without
    // a cursor the previous position is sent again.
    bool isPaused() const { return mPaused; }

    static QByteArray datagram(bool hasCursor, int x, int y, const QSize &screen, int *lastX, int *lastY);

public slots:
    void doWork();
    void pauseSendMouse(bool pause);

private:
    QString mAddress;
    QThread *mThread = nullptr;
    QMutex mLock;
    int mPort = 51050;
    std::atomic<int> mRunning{0};
    std::atomic<int> mStop{0};
    std::atomic<bool> mPaused{false};
};
