// Other processes: finding them by executable name, ending them, and starting
// programs (plainly or with raised rights). On Linux: /proc, SIGTERM with a
// pidfd wait, and pkexec for raised rights.
#pragma once

#include "platform/registry.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace platform {

class ProcessControl
{
public:
    enum class Result { ok, notFound, denied, timeout, error };

    virtual ~ProcessControl() = default;

    // Processes of the calling user whose executable's file name equals name,
    // the earliest started first.
    virtual QList<qint64> findByExecutableName(const QString &name) = 0;
    // Asks the process to end and waits up to waitMs for it to be gone.
    virtual Result terminate(qint64 pid, int waitMs) = 0;
    // Starts a program with an argument list (never through a shell) and leaves it running.
    virtual Result startDetached(const QString &program, const QStringList &arguments) = 0;
    // The same with raised rights; the user is asked by the system.
    virtual Result startElevated(const QString &program, const QStringList &arguments) = 0;
    // The absolute path of the running program's executable.
    virtual QString currentExecutable() = 0;
};

inline ProcessControl &processControl() { return Registry<ProcessControl>::get(); }

const char *toString(ProcessControl::Result result);

} // namespace platform
