// Shared by the standalone web server's tests: a server on 127.0.0.1 with an
// ephemeral port, a capture of its error lines, raw-socket exchanges and curl.
#pragma once

#include "web/standalone/webserver.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wstest {

// Every error line of every server in this program (a standard mutex, which
// thread checkers see, unlike Qt's own).
inline std::mutex &errorMutex()
{
    static std::mutex m;
    return m;
}
inline QStringList &errorLines()
{
    static QStringList lines;
    return lines;
}
inline void captureError(client_connection *, const request_info *, const char *message)
{
    std::lock_guard<std::mutex> lock(errorMutex());
    errorLines().append(QString::fromUtf8(message));
}
inline void clearErrors()
{
    std::lock_guard<std::mutex> lock(errorMutex());
    errorLines().clear();
}
inline bool hasError(const QString &text)
{
    std::lock_guard<std::mutex> lock(errorMutex());
    for (const QString &l : errorLines())
        if (l.contains(text))
            return true;
    return false;
}
inline QString errorsText()
{
    std::lock_guard<std::mutex> lock(errorMutex());
    return errorLines().join("\n");
}

inline void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(data);
}

// A server with its root in a temporary folder, listening on 127.0.0.1 and a
// port the system chose.
struct Server
{
    server_context *ctx = nullptr;
    int port = 0;
    QTemporaryDir dir;

    QString root() const { return dir.path() + "/www"; }

    bool start(const QList<QPair<const char *, QByteArray>> &options = {})
    {
        ctx = ws_start();
        if (!ctx)
            return false;
        ws_set_error_logger(ctx, captureError);
        QDir().mkpath(root());
        ws_set_option(ctx, "root", root().toUtf8().constData());
        for (const auto &o : options)
            if (ws_set_option(ctx, o.first, o.second.isNull() ? nullptr : o.second.constData()) != 1)
                return false;
        if (ws_set_option(ctx, "ports", "127.0.0.1:0") != 1)
            return false;
        port = ws_listening_port(ctx, 0);
        return port > 0;
    }
    void stop()
    {
        if (ctx)
            ws_shutdown(ctx);
        ctx = nullptr;
    }
    ~Server() { stop(); }
    QString url(const QString &path) const { return QString("http://127.0.0.1:%1%2").arg(port).arg(path); }
};

inline int connectTo(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the server closes (or timeoutMs passes); *closed tells which.
inline QByteArray readAll(int fd, int timeoutMs = 5000, bool *closed = nullptr)
{
    QByteArray out;
    QElapsedTimer t;
    t.start();
    if (closed)
        *closed = false;
    while (t.elapsed() < timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(timeoutMs - t.elapsed())) <= 0)
            break;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        out.append(buf, int(n));
    }
    return out;
}

inline QByteArray exchange(int port, const QByteArray &request, int timeoutMs = 5000, bool *closed = nullptr)
{
    int fd = connectTo(port);
    if (fd < 0)
        return QByteArray("connect failed");
    ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    QByteArray r = readAll(fd, timeoutMs, closed);
    ::close(fd);
    return r;
}

// Runs curl with the arguments; its standard output, and its exit code in *code.
inline QByteArray curl(const QStringList &args, int *code = nullptr, int timeoutMs = 30000)
{
    QProcess p;
    p.start("curl", QStringList{"-s", "--noproxy", "*"} + args);
    p.waitForFinished(timeoutMs);
    if (code)
        *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return p.readAllStandardOutput();
}

inline QByteArray body(const QByteArray &response)
{
    int i = response.indexOf("\r\n\r\n");
    return i < 0 ? QByteArray() : response.mid(i + 4);
}

} // namespace wstest
