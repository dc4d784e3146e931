// Watches the receiver's state channel (TCP 52030) for the length of one stream:
// the receiver writes to it when its user ends the mirroring, and any message
// clears isMirroring, which tells the main window not to reconnect.
#pragma once

#include <QAtomicInt>
#include <QString>
#include <QThread>

class QTcpSocket;

class MirrorStateManager : public QThread
{
    Q_OBJECT
public:
    // Starts watching at once, on the manager's own thread.
    explicit MirrorStateManager(const QString &ip);
    ~MirrorStateManager() override;

    static constexpr quint16 kPort = 52030;

    // 1 until the receiver sent anything on the channel, then 0 for good. The main
    // window's file push also clears it.
    QAtomicInt isMirroring{1};

signals:
    void SignalStateMessag(const QString &message);

public slots:
    void getMessage();
    void dealStateMessage(const QString &message);

protected:
    void run() override;

private:
    QTcpSocket *socket;
    QString ip;
    quint16 port = kPort;
};
