/*
 * Requests are logged under a mutex and carried out nowhere; each one answers with the public
 * result flag.
 */
#include "platform/fake/fake_process.h"

namespace platform {

bool FakeProcess::setProcessPriority(Priority priority)
{
    QMutexLocker lock(&mMutex);
    // Logged whatever the answer, so a refused request shows up as well.
    mProcessPriorities.append(priority);
    return result;
}

bool FakeProcess::setCurrentThreadPriority(Priority priority)
{
    QMutexLocker lock(&mMutex);
    mThreadPriorities.append(priority);
    return result;
}

bool FakeProcess::open(const QString &verb, const QString &target)
{
    QMutexLocker lock(&mMutex);
    mOpened.append({verb, target});
    return result;
}

QVector<Process::Priority> FakeProcess::processPriorities() const
{
    QMutexLocker lock(&mMutex);
    // A copy, so later requests don't change what the caller holds.
    return mProcessPriorities;
}

QVector<QPair<QString, QString>> FakeProcess::opened() const
{
    QMutexLocker lock(&mMutex);
    return mOpened;
}

} // namespace platform
