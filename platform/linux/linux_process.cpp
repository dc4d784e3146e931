#include "platform/process.h"
#include "logging/logger.h"

#include <QProcess>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int niceFor(platform::Process::Priority priority)
{
    switch (priority) {
    case platform::Process::Priority::Normal: return 0;
    case platform::Process::Priority::AboveNormal: return -5;
    case platform::Process::Priority::High: return -10;
    }
    return 0;
}

class LinuxProcess : public platform::Process
{
public:
    // On Linux a priority belongs to one thread, and a new thread starts with its creator's:
    // raised before any thread starts, it reaches every thread of the process.
    bool setProcessPriority(Priority priority) override
    {
        // Called before the logger can write anything: the caller reports a refusal.
        return setpriority(PRIO_PROCESS, 0, niceFor(priority)) == 0;
    }

    bool setCurrentThreadPriority(Priority priority) override
    {
        const auto tid = static_cast<id_t>(syscall(SYS_gettid));
        if (setpriority(PRIO_PROCESS, tid, niceFor(priority)) == 0)
            return true;
        // Every stream asks again; without the right to raise priorities the answer never changes.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) {
            QLOG_WARN() << "thread priority not raised (the system refused):" << strerror(errno);
        }
        return false;
    }

    bool open(const QString &verb, const QString &target) override
    {
        Q_UNUSED(verb);
        // An argument list, never a shell: the target cannot become a command.
        return QProcess::startDetached(QStringLiteral("xdg-open"), {target});
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::Process, LinuxProcess)
