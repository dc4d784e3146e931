/*
 * Keeps services in two maps, one of states and one of configurations, and sends the requests that
 * name a service through answer(), which records the request and picks the result. Only on ok does
 * a request then read or change a map, so a scripted failure leaves the states as they were. One
 * mutex guards the maps, the scripted result and the record.
 */
#include "platform/fake/fake_servicemanager.h"

namespace platform {

// The caller must already hold mMutex. Locking it here as well would deadlock, since a QMutex is
// not recursive by default.
ServiceManager::Result FakeServiceManager::answer(const QString &call, const QString &service)
{
    // Recorded before the result is chosen, so refused requests show up in calls() too.
    mCalls << call + QLatin1Char(' ') + service;
    // A scripted failure wins over the lookup, even for a service that was never set.
    if (mResult != Result::ok)
        return mResult;
    return mStates.contains(service) ? Result::ok : Result::noUnit;
}

ServiceManager::Result FakeServiceManager::state(const QString &service, State *state)
{
    QMutexLocker lock(&mMutex);
    const Result result = answer(QStringLiteral("state"), service);
    if (result == Result::ok)
        *state = mStates.value(service);
    return result;
}

ServiceManager::Result FakeServiceManager::config(const QString &service, Config *config)
{
    QMutexLocker lock(&mMutex);
    const Result result = answer(QStringLiteral("config"), service);
    if (result == Result::ok)
        *config = mConfigs.value(service);
    return result;
}

ServiceManager::Result FakeServiceManager::start(const QString &service)
{
    QMutexLocker lock(&mMutex);
    // ok means that the service has an entry, so the assignment below changes one and never adds
    // one.
    const Result result = answer(QStringLiteral("start"), service);
    if (result == Result::ok)
        mStates[service] = State::running;
    return result;
}

ServiceManager::Result FakeServiceManager::stop(const QString &service)
{
    QMutexLocker lock(&mMutex);
    const Result result = answer(QStringLiteral("stop"), service);
    if (result == Result::ok)
        mStates[service] = State::stopped;
    return result;
}

ServiceManager::Result FakeServiceManager::pause(const QString &service)
{
    QMutexLocker lock(&mMutex);
    const Result result = answer(QStringLiteral("pause"), service);
    if (result == Result::ok)
        mStates[service] = State::paused;
    return result;
}

ServiceManager::Result FakeServiceManager::resume(const QString &service)
{
    QMutexLocker lock(&mMutex);
    const Result result = answer(QStringLiteral("resume"), service);
    if (result == Result::ok)
        mStates[service] = State::running;
    return result;
}

void FakeServiceManager::setService(const QString &service, State state, const Config &config)
{
    QMutexLocker lock(&mMutex);
    mStates[service] = state;
    // Replaces an earlier configuration as well: a call that leaves config out resets it to
    // Config().
    mConfigs[service] = config;
}

void FakeServiceManager::removeService(const QString &service)
{
    QMutexLocker lock(&mMutex);
    mStates.remove(service);
    mConfigs.remove(service);
}

void FakeServiceManager::setResult(Result result)
{
    QMutexLocker lock(&mMutex);
    mResult = result;
}

QStringList FakeServiceManager::calls() const
{
    QMutexLocker lock(&mMutex);
    return mCalls;
}

ServiceManager::Result FakeServiceManager::signalMain(const QString &service, int signal)
{
    QMutexLocker lock(&mMutex);
    // The number becomes part of the recorded text: signal 15 for service x is kept as "signal 15
    // x".
    return answer(QStringLiteral("signal %1").arg(signal), service);
}

ServiceManager::Result FakeServiceManager::reload()
{
    QMutexLocker lock(&mMutex);
    // No service is named, so there is nothing for answer() to look up: while the result is ok,
    // this succeeds even with no service set.
    mCalls << QStringLiteral("reload");
    return mResult;
}

} // namespace platform
