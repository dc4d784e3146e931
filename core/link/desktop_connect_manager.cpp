#include "core/link/desktop_connect_manager.h"
#include "core/settings/settings.h"
#include "core/link/connectstatus.h"
#include "core/link/linkio.h"
#include "logging/logger.h"
#include "platform/clock.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>

namespace {

const int kConnectTimeoutMs = 4000;
const int kConnectedAnswerMs = 3000;
const int kPropertyAnswerMs = 2000;
const int kDisconnectedAnswerMs = 3000;
const int kAuthAnswerMs = 2000;
const int kPassWaitMs = 1000;
const uint32_t kHeartbeatIntervalMs = 1000;
const int kSilenceLimit = 10;
// The longest unended text kept for the next read, and how long it waits for its end.
const int kMaxPartialLine = 4096;
const int kPartialLineWaitMs = 100;

// The second '='-separated part of a pushed line, or a null string when it has none.
QString secondPart(const QString &line)
{
    const QStringList parts = line.split(QLatin1Char('='));
    return parts.size() >= 2 ? parts.at(1) : QString();
}

// A receiver may only send us on to another receiver by its dotted IPv4 address:
// a host name would let a pushed line point the stream anywhere. The whole text
// must match (\z: "$" would also allow a line end after the address).
bool isIpv4Literal(const QString &text)
{
    static const QRegularExpression re(QStringLiteral(
        "\\A(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}\\z"));
    return re.match(text).hasMatch();
}

} // namespace

desktop_connect_manager::desktop_connect_manager(const QString &ip) : ip(ip) {}

bool desktop_connect_manager::sendConnected(QTcpSocket *socket)
{
    const QString text = QStringLiteral("/Connected\r\n") + getClientName() + QStringLiteral("\r\n0\r\n");
    linkio::sendRequest(socket, text.toUtf8());
    const QString answer = linkio::decodeAnswer(linkio::waitForAnswer(socket, kConnectedAnswerMs));
    QLOG_DEBUG() << answer;
    return answer.contains(QStringLiteral("success"));
}

bool desktop_connect_manager::getServerProperty(QTcpSocket *socket)
{
    const QString text = QStringLiteral("/GetServerProperty\r\n") + getClientName() + QStringLiteral("\r\n");
    linkio::sendRequest(socket, text.toLatin1());
    const QString answer = linkio::decodeAnswer(linkio::waitForAnswer(socket, kPropertyAnswerMs));
    if (answer.isEmpty())
        return false;
    emit report_server_property(answer);
    return true;
}

bool desktop_connect_manager::sendHeartBeat(QTcpSocket *socket)
{
    const QString text = QStringLiteral("/HeartBeat\r\n") + getClientName() + QStringLiteral("\r\n");
    linkio::sendRequest(socket, text.toLatin1());
    return true;
}

bool desktop_connect_manager::doDisconnected(QTcpSocket *socket)
{
    const QString text = QStringLiteral("/disConnected\r\n") + getClientName() + QStringLiteral("\r\n");
    linkio::sendRequest(socket, text.toLatin1());
    const QString answer = linkio::decodeAnswer(linkio::waitForAnswer(socket, kDisconnectedAnswerMs));
    QLOG_DEBUG() << "desktop_connect_manager::doDisconnected" << answer;
    return answer.contains(QStringLiteral("success"));
}

void desktop_connect_manager::setAuthText(const QString &text)
{
    authText = text;
}

bool desktop_connect_manager::sendAuth(QTcpSocket *socket)
{
    const QString text =
        QStringLiteral("/auth\r\n") + authText + QStringLiteral("\r\n") + getClientName() + QStringLiteral("\r\n");
    linkio::sendRequest(socket, text.toLatin1());
    return linkio::decodeAnswer(linkio::waitForAnswer(socket, kAuthAnswerMs)).contains(QStringLiteral("success"));
}

QString desktop_connect_manager::previewUrl() const
{
    return QStringLiteral("http://") + ip + QStringLiteral(":8000/preview");
}

desktop_connect_manager::LineResult desktop_connect_manager::handlePushedLine(QTcpSocket *socket,
                                                                              const QString &line)
{
    const QString lower = line.toLower();
    if (lower.contains(QStringLiteral("startmirror"))) {
        emit report_status(CONNECT_STATUS_START_MIRROR);
    } else if (lower.contains(QStringLiteral("stopmirror"))) {
        emit report_status(CONNECT_STATUS_STOP_MIRROR);
    } else if (lower.contains(QStringLiteral("server_name"))) {
        emit report_server_property(line);
    } else if (lower.contains(QStringLiteral("change_connect_server"))) {
        const QString target = secondPart(line);
        if (target.isNull())
            return LineResult::Handled;
        if (!isIpv4Literal(target)) {
            QLOG_DEBUG() << "Ignoring change of server to a target that is not an IPv4 address:" << target;
            return LineResult::Handled;
        }
        QLOG_DEBUG() << "Change connect to other server " + target;
        emit report_change_server(target);
    } else if (lower.contains(QStringLiteral("disconnect"))) {
        emit report_status(CONNECT_STATUS_DISCONNECTED);
        return LineResult::Disconnect;
    } else if (lower.contains(QStringLiteral("downloadfile"))) {
        const QString path = secondPart(line);
        if (path.isNull())
            return LineResult::Handled;
        // A link the receiver has just closed no longer knows its address: an offer
        // without a host cannot be fetched, so it is not put to the user.
        const QHostAddress peer = socket->peerAddress();
        if (peer.isNull()) {
            QLOG_DEBUG() << "download offer without the receiver's address ignored";
            return LineResult::Handled;
        }
        const QString url = QStringLiteral("http://") + peer.toString() + QStringLiteral(":8000/") + path;
        QLOG_DEBUG() << "request to download file " + url;
        emit report_download_file(url);
    }
    return LineResult::Handled;
}

void desktop_connect_manager::run()
{
    QTcpSocket *socket = new QTcpSocket();
    socket->connectToHost(ip, port, QIODevice::ReadWrite);
    emit report_status(CONNECT_STATUS_CONNECTING);

    bool announced = false;
    if (!socket->waitForConnected(kConnectTimeoutMs)) {
        emit report_status(CONNECT_STATUS_CONNECT_FAILED);
    } else if (!sendConnected(socket)) {
        // The receiver did not take us in: the window must leave its connecting page.
        emit report_status(CONNECT_STATUS_CONNECT_FAILED);
    } else {
        announced = true;
    }

    if (announced) {
        uint32_t lastHeartbeat = 0;
        bool linkUp = getServerProperty(socket);
        if (!linkUp)
            emit report_status(CONNECT_STATUS_PROPERTY_FAILED);
        else
            emit report_status(CONNECT_STATUS_CONNECTED);

        int silence = 0;
        while (linkUp && isRunning()) {
            const uint32_t now = platform::tickCount();
            if (platform::ticksSince(lastHeartbeat, now) >= kHeartbeatIntervalMs) {
                sendHeartBeat(socket);
                lastHeartbeat = platform::tickCount();
                ++silence;
            }
            // The rest of a line cut by TCP follows within moments; an unended
            // text that nothing follows is handled as it stands.
            const bool holding = !partialLine.isEmpty();
            socket->waitForReadyRead(holding ? kPartialLineWaitMs : kPassWaitMs);
            QStringList lines;
            const bool arrived = socket->bytesAvailable() > 0;
            if (arrived) {
                // A line cut by TCP waits for its end; what follows its last "\r\n" is kept.
                const QString text = partialLine + QString::fromUtf8(linkio::untilZero(socket->readAll()));
                lines = text.split(QStringLiteral("\r\n"));
                partialLine = lines.takeLast();
                if (partialLine.size() > kMaxPartialLine) {
                    lines.append(partialLine);
                    partialLine.clear();
                }
            } else if (holding) {
                lines.append(partialLine);
                partialLine.clear();
            }
            if (!lines.isEmpty()) {
                bool leave = false;
                for (const QString &line : qAsConst(lines)) {
                    if (line.isEmpty())
                        continue;
                    if (handlePushedLine(socket, line) == LineResult::Disconnect) {
                        leave = true;
                        break;
                    }
                }
                if (leave)
                    break;
            }
            if (arrived) {
                silence = 0;
            } else if (holding) {
                // a short wait: it does not count as silence
            } else if (++silence >= kSilenceLimit) {
                QLOG_DEBUG() << "desktop_connect_manager timeout...";
                emit report_status(CONNECT_STATUS_DISCONNECTED);
                break;
            }
        }
        doDisconnected(socket);
    }

    delete socket;
}
