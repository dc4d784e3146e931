// The keep-alive link to a receiver that does not run the Windows receiver
// software: a TCP connection to its port 8121 with a keep-alive request every
// second, so that the receiver knows we are there and we notice when it is gone.
#pragma once

#include "core/workers/desktop_thread.h"

#include <QString>

class QTcpSocket;

class desktop_connect_manager_android : public desktop_thread
{
    Q_OBJECT
public:
    explicit desktop_connect_manager_android(const QString &ip);

    static constexpr quint16 kPort = 8121;

    void sendKeepAlive(QTcpSocket *socket);

signals:
    void report_status_signal(int code);

protected:
    void run() override;

private:
    QString ip;
    quint16 port = kPort;
};
