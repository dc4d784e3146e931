// A service manager for tests: services and their states are set by hand,
// every request is recorded, and any answer can be scripted.
#pragma once

#include "platform/servicemanager.h"

#include <QMap>
#include <QMutex>
#include <QStringList>

namespace platform {

class FakeServiceManager : public ServiceManager
{
public:
    Result state(const QString &service, State *state) override;
    Result config(const QString &service, Config *config) override;
    Result start(const QString &service) override;
    Result stop(const QString &service) override;
    Result pause(const QString &service) override;
    Result resume(const QString &service) override;
    Result signalMain(const QString &service, int signal) override;
    Result reload() override;

    void setService(const QString &service, State state, const Config &config = Config());
    void removeService(const QString &service);
    // Every call answers this instead of looking at the services (ok: look).
    void setResult(Result result);
    QStringList calls() const; // "state Halvorne", "stop x", ...

private:
    Result answer(const QString &call, const QString &service);

    mutable QMutex mMutex;
    QMap<QString, State> mStates;
    QMap<QString, Config> mConfigs;
    Result mResult = Result::ok;
    QStringList mCalls;
};

} // namespace platform
