/*
 * Requests become lines of text in one log, so a test can compare their order across kinds. No
 * process is looked up, started or ended; answers come from the public members.
 */
#include "platform/fake/fake_processcontrol.h"

namespace platform {

QList<qint64> FakeProcessControl::findByExecutableName(const QString &name)
{
    QMutexLocker lock(&m_mutex);
    m_calls << QStringLiteral("find ") + name;
    // A name without an entry gives an empty list.
    return processes.value(name);
}

ProcessControl::Result FakeProcessControl::terminate(qint64 pid, int waitMs)
{
    QMutexLocker lock(&m_mutex);
    // The wait is logged too: pid 42 with 500 ms gives "terminate 42 500".
    m_calls << QStringLiteral("terminate %1 %2").arg(pid).arg(waitMs);
    return result;
}

ProcessControl::Result FakeProcessControl::startDetached(const QString &program, const QStringList &arguments)
{
    QMutexLocker lock(&m_mutex);
    // Joined with plain spaces and no quoting, so an argument containing a space reads like two.
    m_calls << (QStringList{QStringLiteral("start"), program} + arguments).join(QLatin1Char(' '));
    return result;
}

ProcessControl::Result FakeProcessControl::startElevated(const QString &program, const QStringList &arguments)
{
    QMutexLocker lock(&m_mutex);
    m_calls << (QStringList{QStringLiteral("elevated"), program} + arguments).join(QLatin1Char(' '));
    return result;
}

QString FakeProcessControl::currentExecutable()
{
    QMutexLocker lock(&m_mutex);
    return executable;
}

QStringList FakeProcessControl::calls() const
{
    QMutexLocker lock(&m_mutex);
    return m_calls;
}

} // namespace platform
