// Processes through /proc: a process's executable is the target of
// /proc/PID/exe (a program replaced on disk still counts under its name), its
// owner is the owner of /proc/PID, its start time field 22 of /proc/PID/stat.
// Ending one goes through a pidfd, so a number reused by a new process is
// never signalled, and the wait for its end needs no polling.
#include "platform/processcontrol.h"
#include "logging/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace {

using Result = platform::ProcessControl::Result;

quint64 startTime(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.read(4096);
    // The command name in parentheses may hold spaces; the fields after it do not.
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // Field 3 (state) is the first after the name; field 22 is the start time.
    return fields.size() > 19 ? fields.at(19).toULongLong() : 0;
}

class ProcProcessControl : public platform::ProcessControl
{
public:
    QList<qint64> findByExecutableName(const QString &name) override
    {
        struct Found
        {
            quint64 start;
            qint64 pid;
        };
        QVector<Found> found;
        const qint64 self = getpid();
        const uid_t user = getuid();
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            bool numeric = false;
            const qint64 pid = entry.toLongLong(&numeric);
            if (!numeric || pid == self)
                continue;
            struct stat info;
            const QByteArray dir = QByteArrayLiteral("/proc/") + entry.toLatin1();
            if (stat(dir.constData(), &info) != 0 || info.st_uid != user)
                continue;
            QString exe = QFile::symLinkTarget(QString::fromLatin1(dir) + QStringLiteral("/exe"));
            if (exe.isEmpty())
                continue;
            if (exe.endsWith(QLatin1String(" (deleted)")))
                exe.chop(10);
            if (QFileInfo(exe).fileName() == name)
                found.append({startTime(pid), pid});
        }
        std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
            return a.start != b.start ? a.start < b.start : a.pid < b.pid;
        });
        QList<qint64> pids;
        for (const Found &f : found)
            pids.append(f.pid);
        return pids;
    }

    Result terminate(qint64 pid, int waitMs) override
    {
        const int fd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
        if (fd < 0)
            return errno == ESRCH ? Result::notFound : Result::error;
        Result result = Result::ok;
        if (syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) != 0) {
            result = errno == EPERM ? Result::denied : errno == ESRCH ? Result::notFound : Result::error;
        } else {
            pollfd p{fd, POLLIN, 0};
            int n;
            while ((n = poll(&p, 1, waitMs)) < 0 && errno == EINTR) {
            }
            if (n == 0)
                result = Result::timeout;
        }
        close(fd);
        return result;
    }

    Result startDetached(const QString &program, const QStringList &arguments) override
    {
        if (!QFileInfo(program).isExecutable())
            return Result::notFound;
        return QProcess::startDetached(program, arguments) ? Result::ok : Result::error;
    }

    Result startElevated(const QString &program, const QStringList &arguments) override
    {
        const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
        if (pkexec.isEmpty()) {
            QLOG_WARN() << "no pkexec: cannot start with raised rights" << program;
            return Result::notFound;
        }
        // pkexec wants an absolute path; the arguments stay a list.
        return QProcess::startDetached(pkexec, QStringList{QFileInfo(program).absoluteFilePath()} + arguments)
                   ? Result::ok
                   : Result::error;
    }

    QString currentExecutable() override { return QFile::symLinkTarget(QStringLiteral("/proc/self/exe")); }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::ProcessControl, ProcProcessControl)
