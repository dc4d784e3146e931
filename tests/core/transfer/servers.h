// Local HTTP servers for the transfer tests, each started by the test on
// 127.0.0.1 with everything it writes in the harness's temporary folder:
// nginx for real range support, and small Python servers for odd answers.
#pragma once

#include "testenv.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QVector>

namespace transfertest {

// The bytes every served file holds: byte i is i % 251, so that a shifted or
// repeated piece never matches.
inline QByteArray content(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

inline QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

inline QByteArray fileSha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return sha256(file.readAll());
}

inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

inline bool waitForPort(quint16 port, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200))
            return true;
        QTest::qWait(50);
    }
    return false;
}

// nginx serving www/ of its own folder; /slow/ is rate-limited so that a
// transfer can be paused or killed half-way.
class Nginx
{
public:
    ~Nginx() { stop(); }

    bool start(int slowRate = 64 * 1024)
    {
        m_dir = testenv::tmpDir() + QStringLiteral("/nginx");
        QDir().mkpath(m_dir + QStringLiteral("/www/slow"));
        for (const char *sub : {"body", "proxy", "fastcgi", "scgi", "uwsgi"})
            QDir().mkpath(m_dir + QStringLiteral("/temp/") + QLatin1String(sub));
        m_port = freePort();
        const QString conf = QStringLiteral(
                                 "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                 "pid %1/nginx.pid;\nerror_log %1/error.log;\n"
                                 "events { worker_connections 64; }\n"
                                 "http {\n"
                                 "  log_format ranges '$request_method $uri \"$http_range\" $status $http_if_range';\n"
                                 "  client_body_temp_path %1/temp/body;\n  proxy_temp_path %1/temp/proxy;\n"
                                 "  fastcgi_temp_path %1/temp/fastcgi;\n  scgi_temp_path %1/temp/scgi;\n"
                                 "  uwsgi_temp_path %1/temp/uwsgi;\n"
                                 "  server {\n    listen 127.0.0.1:%2;\n    root %1/www;\n"
                                 "    access_log %1/access.log ranges;\n"
                                 "    location /slow/ { limit_rate %3; }\n  }\n}\n")
                                 .arg(m_dir)
                                 .arg(m_port)
                                 .arg(slowRate);
        QFile file(m_dir + QStringLiteral("/nginx.conf"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write(conf.toUtf8());
        file.close();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("nginx"), {QStringLiteral("-p"), m_dir, QStringLiteral("-e"),
                                                  m_dir + QStringLiteral("/error.log"), QStringLiteral("-c"),
                                                  m_dir + QStringLiteral("/nginx.conf")});
        return m_process.waitForStarted(5000) && waitForPort(m_port);
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Puts a file under www/ (path relative to it), modified at the given time
    // when one is given (nginx's ETag is made of that time and the size).
    void put(const QString &path, const QByteArray &bytes, const QDateTime &modified = QDateTime()) const
    {
        QFile file(m_dir + QStringLiteral("/www/") + path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
        file.flush();
        if (modified.isValid())
            file.setFileTime(modified, QFileDevice::FileModificationTime);
    }

    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(path);
    }

    // The access log: "METHOD /uri "range" status if-range" per request.
    QStringList requests() const
    {
        QFile file(m_dir + QStringLiteral("/access.log"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString m_dir;
    quint16 m_port = 0;
    QProcess m_process;
};

// A Python server of ours (a script next to the tests) that prints its port on
// its first output line and logs each request as a JSON line.
class PythonServer
{
public:
    ~PythonServer() { stop(); }

    bool start(const QString &script, const QStringList &args)
    {
        m_log = testenv::tmpDir() + QStringLiteral("/%1-%2.log").arg(QFileInfo(script).baseName()).arg(++s_count);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(testenv::python(),
                        QStringList{testenv::sourceDir() + QStringLiteral("/") + script, m_log} + args);
        if (!m_process.waitForStarted(5000))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (!m_process.canReadLine() && timer.elapsed() < 10000)
            m_process.waitForReadyRead(100);
        m_port = static_cast<quint16>(m_process.readLine().trimmed().toUInt());
        return m_port != 0;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(path);
    }

    QVector<QJsonObject> requests() const
    {
        QVector<QJsonObject> out;
        QFile file(m_log);
        if (!file.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                out.append(QJsonDocument::fromJson(line).object());
        }
        return out;
    }

private:
    static inline int s_count = 0;
    QString m_log;
    quint16 m_port = 0;
    QProcess m_process;
};

} // namespace transfertest
