// Time a thread spent on its own account: the wall-clock time less what it waited,
// runnable, for a processor. On a busy machine the scheduler delays every thread; a
// bound on how long the program blocked or worked must leave that share out.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QList>

#include <sys/syscall.h>
#include <unistd.h>

namespace owntime {

// A field of a schedstat file (0: time on a processor, 1: time waiting on the run
// queue), in ms; 0 when the file cannot be read.
inline qint64 schedstatMs(const QString &path, int field)
{
    QFile stat(path);
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = stat.readAll().split(' ');
    return fields.size() > field ? fields.at(field).toLongLong() / 1000000 : 0;
}

// How long the calling thread has waited on the run queue since it started, in ms.
inline qint64 runQueueWaitMs()
{
    return schedstatMs(QStringLiteral("/proc/thread-self/schedstat"), 1);
}

// How long the calling thread has run on a processor since it started, in ms.
inline qint64 onCpuMs()
{
    return schedstatMs(QStringLiteral("/proc/thread-self/schedstat"), 0);
}

// How long the test's X server (the harness names its process in TELVANO_X_PID) has
// waited on the run queue since it started, in ms; 0 without one.
inline qint64 xServerRunQueueWaitMs()
{
    static const QByteArray pid = qgetenv("TELVANO_X_PID");
    return pid.isEmpty() ? 0 : schedstatMs(QStringLiteral("/proc/%1/schedstat").arg(QString::fromLatin1(pid)), 1);
}

// How long each of the process's threads but the calling one has waited on the run queue
// since it started, in ms, by thread id.
inline QHash<QString, qint64> otherThreadsRunQueueWaitMs()
{
    QHash<QString, qint64> waits;
    const QString tasks = QStringLiteral("/proc/self/task");
    const QString self = QString::number(qint64(syscall(SYS_gettid)));
    for (const QString &id : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (id != self)
            waits.insert(id, schedstatMs(tasks + QLatin1Char('/') + id + QStringLiteral("/schedstat"), 1));
    }
    return waits;
}

// How long the process's thread of the given name (as top shows it; at most 15 characters)
// has waited on the run queue since it started, in ms; 0 when there is none.
inline qint64 runQueueWaitMsOf(const QByteArray &threadName)
{
    const QString tasks = QStringLiteral("/proc/self/task");
    const QStringList ids = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &id : ids) {
        QFile comm(tasks + QLatin1Char('/') + id + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != threadName)
            continue;
        return schedstatMs(tasks + QLatin1Char('/') + id + QStringLiteral("/schedstat"), 1);
    }
    return 0;
}

// Started on the thread it measures, and read there.
class Timer
{
public:
    void start()
    {
        m_clock.start();
        m_waitedAtStart = runQueueWaitMs();
    }
    qint64 elapsed() const { return m_clock.elapsed() - (runQueueWaitMs() - m_waitedAtStart); }

private:
    QElapsedTimer m_clock;
    qint64 m_waitedAtStart = 0;
};

} // namespace owntime
