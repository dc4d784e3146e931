// The service side of systemd: status through the notification socket, stop,
// pause and continue as SIGTERM, SIGUSR1 and SIGUSR2 read through a signalfd,
// and custom codes through a stream socket in the user's runtime folder. The
// control socket answers only processes of the same user.
#include "platform/servicehost.h"
#include "logging/logger.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Listener = platform::ServiceControlListener;
using Host = platform::ServiceHost;

sigset_t controlSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}

// The socket of a service: "<name>.control" in $XDG_RUNTIME_DIR when the name
// is a plain file name that fits a socket address, otherwise a digest of it.
// A name is cut at its first zero character, as the manager sees it.
bool controlAddress(const QString &service, sockaddr_un *address)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return false;
    const QString name = service.left(service.indexOf(QChar(0)));
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9:_@-][A-Za-z0-9:_.@-]*$"));
    QByteArray path = runtime + '/' + name.toUtf8() + ".control";
    if (!plain.match(name).hasMatch() || path.size() >= int(sizeof address->sun_path))
        path = runtime + "/telvano-" +
               QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex().left(16) + ".control";
    if (path.size() >= int(sizeof address->sun_path))
        return false;
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.constData(), size_t(path.size()));
    return true;
}

int connectTo(const sockaddr_un &address)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool waitReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

// One short line from a socket, at most 15 bytes, within the time given.
QByteArray readLine(int fd, int timeoutMs)
{
    QByteArray line;
    char c;
    while (line.size() < 16 && waitReadable(fd, timeoutMs)) {
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0 || c == '\n')
            break;
        line += c;
    }
    return line;
}

void writeAll(int fd, const QByteArray &text)
{
    // MSG_NOSIGNAL: a sender that went away must not end the service.
    (void)send(fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL);
}

class SignalfdListener : public Listener
{
public:
    ~SignalfdListener() override
    {
        answer(false);
        if (m_listen >= 0) {
            close(m_listen);
            unlink(m_address.sun_path);
        }
        if (m_signals >= 0)
            close(m_signals);
        if (m_wake >= 0)
            close(m_wake);
    }

    bool open(const QString &service)
    {
        const sigset_t set = controlSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        m_signals = signalfd(-1, &set, SFD_CLOEXEC);
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_signals < 0 || m_wake < 0 || !controlAddress(service, &m_address))
            return false;
        // A socket left by an ended instance is taken over; a live one is not.
        const int other = connectTo(m_address);
        if (other >= 0) {
            close(other);
            QLOG_WARN() << "service controls: another instance listens on" << m_address.sun_path;
            return false;
        }
        unlink(m_address.sun_path);
        m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr *>(&m_address), sizeof m_address) != 0 ||
            listen(m_listen, 8) != 0) {
            QLOG_WARN() << "service controls: cannot listen on" << m_address.sun_path << strerror(errno);
            if (m_listen >= 0)
                close(m_listen);
            m_listen = -1;
            return false;
        }
        return true;
    }

    Result next(Control *control) override
    {
        answer(false);
        for (;;) {
            pollfd fds[3] = {{m_wake, POLLIN, 0}, {m_signals, POLLIN, 0}, {m_listen, POLLIN, 0}};
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return Result::error;
            }
            if (fds[0].revents)
                return Result::closed;
            if (fds[1].revents & POLLIN) {
                signalfd_siginfo info{};
                if (read(m_signals, &info, sizeof info) != ssize_t(sizeof info))
                    continue;
                control->code = 0;
                control->kind = info.ssi_signo == SIGUSR1   ? Kind::pause
                                : info.ssi_signo == SIGUSR2 ? Kind::resume
                                                            : Kind::stop;
                return Result::ok;
            }
            if ((fds[2].revents & POLLIN) && custom(control))
                return Result::ok;
        }
    }

    void answer(bool accepted) override
    {
        if (m_client < 0)
            return;
        writeAll(m_client, accepted ? QByteArrayLiteral("ok\n") : QByteArrayLiteral("refused\n"));
        close(m_client);
        m_client = -1;
    }

    void close() override
    {
        const uint64_t one = 1;
        (void)write(m_wake, &one, sizeof one);
    }

private:
    bool custom(Control *control)
    {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
            QLOG_WARN() << "service controls: refused a sender of another user";
            ::close(fd);
            return false;
        }
        // A sender that says nothing must not hold up the stop signal for long.
        bool ok = false;
        const int code = readLine(fd, 1000).trimmed().toInt(&ok);
        if (!ok || code < 128 || code > 255) {
            writeAll(fd, QByteArrayLiteral("refused\n"));
            ::close(fd);
            return false;
        }
        m_client = fd;
        control->kind = Kind::custom;
        control->code = code;
        return true;
    }

    static void close(int fd) { ::close(fd); }

    int m_signals = -1;
    int m_wake = -1;
    int m_listen = -1;
    int m_client = -1;
    sockaddr_un m_address{};
};

class SystemdServiceHost : public Host
{
public:
    // systemd gives a notify service both; a shell in a terminal that runs as
    // a service of its own inherits INVOCATION_ID alone and is a console.
    bool startedByManager() override
    {
        return !qEnvironmentVariableIsEmpty("INVOCATION_ID") && !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET");
    }

    bool notify(const QByteArray &state) override
    {
        const QByteArray path = qgetenv("NOTIFY_SOCKET");
        if (path.isEmpty() || path.size() >= int(sizeof(sockaddr_un::sun_path)))
            return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        socklen_t length = sizeof address;
        if (path.startsWith('@')) {
            // An abstract address: a leading zero byte and exactly the name's length.
            address.sun_path[0] = '\0';
            length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()));
        }
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const ssize_t sent = sendto(fd, state.constData(), size_t(state.size()), MSG_NOSIGNAL,
                                    reinterpret_cast<sockaddr *>(&address), length);
        ::close(fd);
        return sent == ssize_t(state.size());
    }

    bool holdControlSignals() override
    {
        const sigset_t set = controlSignals();
        return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
    }

    std::unique_ptr<Listener> listen(const QString &service) override
    {
        auto listener = std::make_unique<SignalfdListener>();
        if (!listener->open(service))
            return nullptr;
        return listener;
    }

    Result sendCustom(const QString &service, int code, int timeoutMs) override
    {
        sockaddr_un address;
        if (code < 128 || code > 255 || !controlAddress(service, &address))
            return Result::error;
        const int fd = connectTo(address);
        if (fd < 0)
            return Result::notRunning;
        writeAll(fd, QByteArray::number(code) + '\n');
        const QByteArray reply = readLine(fd, timeoutMs);
        ::close(fd);
        if (reply == "ok")
            return Result::ok;
        return reply == "refused" ? Result::refused : Result::timeout;
    }

    bool listening(const QString &service) override
    {
        sockaddr_un address;
        if (!controlAddress(service, &address))
            return false;
        const int fd = connectTo(address);
        if (fd < 0)
            return false;
        writeAll(fd, "0\n"); // refused at once: not a control
        ::close(fd);
        return true;
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::ServiceHost, SystemdServiceHost)
