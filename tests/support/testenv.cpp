/*
 * Reads the test settings from environment variables and runs helper programs to their end. An
 * unset variable gives an empty string or list, except that python() falls back to "python3".
 */
#include "testenv.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace testenv {

namespace {
QString env(const char *name)
{
    return QProcessEnvironment::systemEnvironment().value(QString::fromLatin1(name));
}
QStringList envList(const char *name)
{
    const QString value = env(name);
    // Splitting an empty string would give a list with one empty entry, so an unset variable is
    // handled apart.
    return value.isEmpty() ? QStringList() : value.split(QLatin1Char(','));
}
} // namespace

QString sourceDir() { return env("TELVANO_SOURCE_DIR"); }
QString debugSourcePath(const QString &relative)
{
    return QString::fromUtf8(TELVANO_DEBUG_SOURCE_PREFIX) + relative;
}
QString tmpDir() { return env("TELVANO_TEST_TMP"); }
QString python()
{
    const QString p = env("TELVANO_PYTHON");
    return p.isEmpty() ? QStringLiteral("python3") : p;
}
QString senderIp() { return env("TELVANO_SENDER_IP"); }
QString receiverIp() { return env("TELVANO_RECEIVER_IP"); }
QStringList senderIps() { return envList("TELVANO_SENDER_IPS"); }
QStringList receiverIps() { return envList("TELVANO_RECEIVER_IPS"); }
QString receiverNamespace() { return env("TELVANO_NS_RECEIVER"); }
bool hasDisplay() { return !env("DISPLAY").isEmpty(); }

int runProgram(const QString &program, const QStringList &args, QByteArray *out, int timeoutMs)
{
    QProcess proc;
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.start(program, args);
    if (!proc.waitForStarted(timeoutMs))
        return -1;
    // The time limit applies to the start and to the run separately. On a time-out the process is
    // killed and *out stays untouched.
    if (!proc.waitForFinished(timeoutMs)) {
        proc.kill();
        proc.waitForFinished();
        return -1;
    }
    if (out)
        *out = proc.readAll();
    // A crashed program has no meaningful exit code and counts as -1.
    return proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
}

} // namespace testenv
