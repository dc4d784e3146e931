#include "platform/process.h"
#include "logging/logger.h"

#include <QFile>
#include <QProcess>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

// Waits, on the caller's event loop, for one started handler to end and tells how it
// ended. The handler is a child of ours but not tied to us: if the watch goes first
// (its context is gone, the program ends), a plain thread reaps it, and nothing kills it.
class HandlerWatch : public QObject
{
public:
    HandlerWatch(pid_t pid, int pidFd, QObject *context, std::function<void(bool)> done)
        : QObject(context), m_pid(pid), m_pidFd(pidFd), m_done(std::move(done))
    {
        m_notifier = new QSocketNotifier(pidFd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &HandlerWatch::ended);
    }
    ~HandlerWatch() override
    {
        delete m_notifier; // before its descriptor closes, not after with the other children
        ::close(m_pidFd);
        if (m_pid > 0)
            std::thread([pid = m_pid] { ::waitpid(pid, nullptr, 0); }).detach();
    }

private:
    void ended()
    {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid)
            return;
        m_pid = -1;
        m_notifier->setEnabled(false);
        const bool opened = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!opened) {
            QLOG_DEBUG() << "xdg-open ended with status" << status;
        }
        auto done = std::move(m_done);
        deleteLater();
        done(opened);
    }

    pid_t m_pid;
    int m_pidFd;
    std::function<void(bool)> m_done;
    QSocketNotifier *m_notifier = nullptr;
};

void tellLater(QObject *context, std::function<void(bool)> done, bool opened)
{
    QMetaObject::invokeMethod(
        context, [done = std::move(done), opened] { done(opened); }, Qt::QueuedConnection);
}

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

    void openAndReport(const QString &verb, const QString &target, QObject *context,
                       std::function<void(bool)> done) override
    {
        Q_UNUSED(verb);
        // An argument vector, never a shell: the target cannot become a command.
        const QByteArray program = QByteArrayLiteral("xdg-open");
        const QByteArray argument = QFile::encodeName(target);
        char *argv[] = {const_cast<char *>(program.constData()), const_cast<char *>(argument.constData()), nullptr};
        pid_t pid = -1;
        const int error = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);
        if (error != 0) {
            QLOG_DEBUG() << "xdg-open could not start:" << strerror(error);
            tellLater(context, std::move(done), false);
            return;
        }
        const int pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (pidFd < 0) {
            // No way to wait for it here without blocking: it started, which is all we know.
            std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
            tellLater(context, std::move(done), true);
            return;
        }
        new HandlerWatch(pid, pidFd, context, std::move(done));
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::Process, LinuxProcess)
