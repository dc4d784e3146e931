// The control link to a receiver running the Windows receiver software: one TCP
// connection to its port 52040 that announces us, fetches the receiver's
// properties, sends a heartbeat every second and reports the lines the receiver
// pushes (start/stop mirroring, new properties, another receiver, leave, a file).
#pragma once

#include "core/workers/desktop_thread.h"

#include <QString>

class QTcpSocket;

class desktop_connect_manager : public desktop_thread
{
    Q_OBJECT
public:
    explicit desktop_connect_manager(const QString &ip);

    static constexpr quint16 kPort = 52040;

    // Request operations; each is given the connected socket.
    bool sendConnected(QTcpSocket *socket);
    bool getServerProperty(QTcpSocket *socket);
    bool sendHeartBeat(QTcpSocket *socket);
    bool doDisconnected(QTcpSocket *socket);

    void setAuthText(const QString &text);
    bool sendAuth(QTcpSocket *socket);
    QString previewUrl() const;

    // Acts on one line the receiver pushed (also driven directly by the fuzz tests).
    enum class LineResult { Handled, Disconnect };
    LineResult handlePushedLine(QTcpSocket *socket, const QString &line);

signals:
    void report_status(int code);
    void report_server_property(const QString &property);
    void report_change_server(const QString &ip);
    void report_download_file(const QString &url);

protected:
    void run() override;

private:
    QString ip;
    QString authText;
    quint16 port = kPort;
    QString partialLine;
};
