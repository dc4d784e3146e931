#include "app/termination.h"

#include "logging/logger.h"
#include "platform/audio.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Written by the signal handler, read by the event loop: the only safe way out of a handler.
int sPipe[2] = {-1, -1};

void onSignal(int number)
{
    // A second signal while the first is handled ends the process the default way.
    std::signal(number, SIG_DFL);
    const unsigned char byte = static_cast<unsigned char>(number);
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = write(sPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void quitOnTerminationSignals(QObject *parent)
{
    if (sPipe[0] >= 0)
        return;
    if (pipe2(sPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        QLOG_WARN() << "termination signals: no pipe, SIGTERM ends the program without clean-up";
        return;
    }
    auto *notifier = new QSocketNotifier(sPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        unsigned char byte = 0;
        while (read(sPipe[0], &byte, 1) == 1)
            QLOG_INFO() << "signal" << int(byte) << "received, quitting";
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void restoreSoundLeftBehind()
{
    platform::audio().restoreLeftBehind();
}
