/*
 * Runs child programs whose standard input and output are pipes held by the caller. makePipe
 * creates close-on-exec descriptors, spawn puts two of them on the child's descriptors 0 and 1,
 * and readPipe and writePipe wait in poll before moving bytes. Each child leads its own process
 * group, so the pid from spawn is also the group id that terminate kills. makePipe and spawn hand
 * back an errno value through *error when they fail.
 */
#include "platform/childprocess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class PosixChildProcesses : public platform::ChildProcesses
{
public:
    bool makePipe(int fds[2], int *error) override
    {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            *error = errno;
            return false;
        }
        return true;
    }

    pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                const std::string &folder, int stdinFd, int stdoutFd, int *error) override
    {
        if (argv.empty()) {
            *error = EINVAL;
            return -1;
        }
        // The arrays only borrow the text inside argv and env, so both vectors must stay unchanged
        // until the spawn call returns.
        std::vector<char *> args, envp;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on the copies; the originals stay closed in the child.
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
        if (!folder.empty())
            posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A blocked signal mask and ignored signals survive exec. The child therefore gets an
        // empty mask and default actions, or a SIGPIPE blocked on our thread would stay blocked in
        // the program.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        // Group 0 makes the child's own pid its group id, which is what lets terminate reach
        // grandchildren through -pid.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        // An argv[0] with a "/" is taken relative to the child's folder, as the
        // program name of a CGI script is.
        int rc = argv[0].find('/') == std::string::npos
            ? posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data())
            : posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, so errno is not consulted.
        if (rc != 0) {
            *error = rc;
            return -1;
        }
        return pid;
    }

    void terminate(pid_t pid) override
    {
        // A failed spawn gives -1, which negated would signal process 1, and 0 would signal our
        // own group.
        if (pid <= 0)
            return;
        ::kill(-pid, SIGKILL);
        int status;
        // Collects the exit status so that no zombie remains. The pid may be reused afterwards and
        // must not be passed in again.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }

    ssize_t readPipe(int fd, void *buffer, size_t length, int timeoutMs) override
    {
        pollfd p{fd, POLLIN, 0};
        int n;
        do {
            n = ::poll(&p, 1, timeoutMs);
        } while (n < 0 && errno == EINTR);
        // -2 is a timeout, which stays distinct from -1 for an error and from read's 0 for end of
        // file.
        if (n == 0)
            return -2;
        if (n < 0)
            return -1;
        ssize_t r;
        do {
            r = ::read(fd, buffer, length);
        } while (r < 0 && errno == EINTR);
        return r;
    }

    // Returns the bytes written. Fewer than length means a timeout, an error or a closed reader.
    // The timeout covers each wait for room, not the whole transfer.
    size_t writePipe(int fd, const void *data, size_t length, int timeoutMs) override
    {
        // SIGPIPE is blocked on our threads; one raised here stays pending on this
        // thread, so take it back before returning.
        sigset_t pipeSet, old;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        // Our end only: a write then takes what fits and the wait stays in poll.
        int flags = ::fcntl(fd, F_GETFL);
        if (!(flags & O_NONBLOCK))
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const char *p = static_cast<const char *>(data);
        size_t done = 0;
        bool broken = false;
        while (done < length) {
            pollfd pf{fd, POLLOUT, 0};
            int n = ::poll(&pf, 1, timeoutMs);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            ssize_t w = ::write(fd, p + done, length - done);
            if (w < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (w <= 0) {
                broken = w < 0 && errno == EPIPE;
                break;
            }
            done += size_t(w);
        }
        // Must run while SIGPIPE is still blocked: restoring the old mask first could deliver the
        // pending signal.
        if (broken) {
            timespec zero{0, 0};
            while (::sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return done;
    }

    void closeFd(int fd) override
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::ChildProcesses, PosixChildProcesses)
