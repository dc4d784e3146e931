/*
 * Runs the receiver script as a child process and steers it through a local socket, one JSON
 * object per line in each direction. start() must succeed first: it launches the script and pings
 * until an answer comes. The request helpers all go through command(), which opens a new
 * connection for each request, so the process and the socket path are the only state kept between
 * calls. Failures raise nothing: they come back as an object without a true "ok", which the
 * helpers turn into false, an empty array or an undefined value.
 */
#include "receiverpeer.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QThread>
#include <QUuid>

ReceiverPeer::ReceiverPeer()
{
    const QString base = testenv::tmpDir().isEmpty() ? QDir::tempPath() : testenv::tmpDir();
    // Eight hex digits of a random UUID keep peers that share the folder apart, and keep the path
    // short: a Unix socket path may hold only about a hundred bytes.
    mControlPath = base + QStringLiteral("/receiver-") + QUuid::createUuid().toString(QUuid::Id128).left(8) +
                   QStringLiteral(".sock");
    // Merging the channels lets output() return error text, such as a Python traceback, along with
    // normal output.
    mProcess.setProcessChannelMode(QProcess::MergedChannels);
}

ReceiverPeer::~ReceiverPeer()
{
    quit();
}

bool ReceiverPeer::start(const QStringList &args)
{
    const QString script = testenv::sourceDir() + QStringLiteral("/tests/peers/receiver.py");
    QStringList full{script, QStringLiteral("--control"), mControlPath};
    full << args;
    const QString ns = testenv::receiverNamespace();
    // With a namespace the command becomes "ip netns exec NS python script --control PATH ...".
    // The control socket still works from outside, because a Unix socket is found by its file path
    // and not through the network namespace.
    if (ns.isEmpty()) {
        mProcess.start(testenv::python(), full);
    } else {
        full.prepend(testenv::python());
        full = QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns} + full;
        mProcess.start(QStringLiteral("ip"), full);
    }
    if (!mProcess.waitForStarted(10000))
        return false;
    QElapsedTimer timer;
    timer.start();
    // A script that exits early ends the wait at once instead of using up the ten seconds.
    while (timer.elapsed() < 10000) {
        if (mProcess.state() == QProcess::NotRunning)
            return false;
        // The file check spares connection attempts before the socket exists. The ping is still
        // needed, as a file alone does not prove that anything answers.
        if (QFile::exists(mControlPath) &&
            command(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("ping")}}, 1000).value("ok").toBool())
            return true;
        QThread::msleep(20);
    }
    return false;
}

void ReceiverPeer::quit()
{
    // Covers a peer that never started or has already quit, so the destructor may follow an
    // explicit quit().
    if (mProcess.state() == QProcess::NotRunning)
        return;
    command(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("quit")}}, 2000);
    // Whatever the quit command answered, only the exit counts. The wait after kill() lets
    // QProcess collect the child before it is destroyed.
    if (!mProcess.waitForFinished(3000)) {
        mProcess.kill();
        mProcess.waitForFinished(3000);
    }
}

QJsonObject ReceiverPeer::command(const QJsonObject &request, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(mControlPath);
    if (!socket.waitForConnected(timeoutMs))
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("no control socket")}};
    // Compact JSON escapes line breaks inside strings, so the added newline can only mean the end
    // of the request.
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    socket.flush();
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    // An answer may arrive in pieces, so reading goes on until its closing newline. The remaining
    // time is held at 1 ms or more because waitForReadyRead(-1) would wait without limit.
    while (!answer.endsWith('\n') && timer.elapsed() < timeoutMs) {
        if (!socket.waitForReadyRead(int(qMax<qint64>(1, timeoutMs - timer.elapsed()))))
            break;
        answer += socket.readAll();
    }
    // An answer that is missing or cut short does not parse and gives an empty object.
    return QJsonDocument::fromJson(answer).object();
}

QJsonArray ReceiverPeer::records(const QString &service)
{
    QJsonObject request{{QStringLiteral("cmd"), QStringLiteral("records")}};
    if (!service.isEmpty())
        request.insert(QStringLiteral("service"), service);
    return command(request).value(QStringLiteral("records")).toArray();
}

void ReceiverPeer::clear(const QString &service)
{
    QJsonObject request{{QStringLiteral("cmd"), QStringLiteral("clear")}};
    if (!service.isEmpty())
        request.insert(QStringLiteral("service"), service);
    command(request);
}

bool ReceiverPeer::set(const QString &service, const QString &key, const QJsonValue &value)
{
    return command(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("set")},
                               {QStringLiteral("service"), service},
                               {QStringLiteral("key"), key},
                               {QStringLiteral("value"), value}})
        .value(QStringLiteral("ok"))
        .toBool();
}

QJsonValue ReceiverPeer::call(const QString &service, const QString &action, const QJsonObject &args)
{
    return command(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("call")},
                               {QStringLiteral("service"), service},
                               {QStringLiteral("action"), action},
                               {QStringLiteral("args"), args}})
        .value(QStringLiteral("result"));
}

bool ReceiverPeer::stopService(const QString &service)
{
    return command(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("stop")}, {QStringLiteral("service"), service}})
        .value(QStringLiteral("ok"))
        .toBool();
}

bool ReceiverPeer::startService(const QString &service)
{
    return command(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("start")}, {QStringLiteral("service"), service}})
        .value(QStringLiteral("ok"))
        .toBool();
}

QJsonArray ReceiverPeer::waitForRecords(const QString &service, const QString &kind, int count, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    QJsonArray matching;
    // The receiver is asked at least once, even with a timeout of 0. Each pass rebuilds the list
    // from all records, so none is counted twice. On a timeout the shorter list is returned, and
    // the caller has to check its size.
    do {
        matching = QJsonArray();
        for (const QJsonValue &rec : records(service)) {
            if (kind.isEmpty() || rec.toObject().value(QStringLiteral("kind")).toString() == kind)
                matching.append(rec);
        }
        if (matching.size() >= count)
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    } while (timer.elapsed() < timeoutMs);
    return matching;
}

QString ReceiverPeer::address() const
{
    const QString ip = testenv::receiverIp();
    return ip.isEmpty() ? QStringLiteral("127.0.0.1") : ip;
}

QByteArray ReceiverPeer::output()
{
    // readAll() empties the buffer, so a second call returns only what was printed since the
    // first.
    return mProcess.readAll();
}

QList<QByteArray> ReceiverPeer::requestBytes(const QString &service)
{
    QList<QByteArray> out;
    for (const QJsonValue &v : records(service)) {
        const QJsonObject r = v.toObject();
        // A request without hex data still adds an empty entry, which keeps positions in step with
        // the recorded requests.
        if (r.value(QStringLiteral("kind")).toString() == QLatin1String("request"))
            out << QByteArray::fromHex(
                r.value(QStringLiteral("data")).toObject().value(QStringLiteral("hex")).toString().toLatin1());
    }
    return out;
}
