// Records what the program asked of the process services.
#pragma once

#include "platform/process.h"

#include <QMutex>
#include <QPair>
#include <QVector>

namespace platform {

class FakeProcess : public Process
{
public:
    bool setProcessPriority(Priority priority) override;
    bool setCurrentThreadPriority(Priority priority) override;
    bool open(const QString &verb, const QString &target) override;

    QVector<Priority> processPriorities() const;
    QVector<QPair<QString, QString>> opened() const;
    bool result = true; // what every call answers

private:
    mutable QMutex mMutex;
    QVector<Priority> mProcessPriorities;
    QVector<Priority> mThreadPriorities;
    QVector<QPair<QString, QString>> mOpened;
};

} // namespace platform
