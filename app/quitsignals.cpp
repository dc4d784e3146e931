#include "app/quitsignals.h"

#include "logging/logger.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// One set of handlers per process; the write end is all the handler touches.
int gPipe[2] = {-1, -1};
struct sigaction gPrevious[2];
const int kSignals[2] = {SIGTERM, SIGINT};

extern "C" void onQuitSignal(int sig)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    if (gPipe[1] >= 0) {
        ssize_t written = ::write(gPipe[1], &byte, 1);
        (void)written;
    }
    // The orderly end is under way; a second signal is the user insisting.
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(sig, &byDefault, nullptr);
    errno = savedErrno;
}

} // namespace

QuitOnSignals::QuitOnSignals(QObject *parent) : QObject(parent)
{
    if (gPipe[0] >= 0)
        return; // another instance has them already
    if (::pipe2(gPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        QLOG_ERROR() << "QuitOnSignals: no pipe, SIGTERM and SIGINT end the program at once";
        gPipe[0] = gPipe[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitOnSignals::readSignals);
    for (int i = 0; i < 2; ++i) {
        struct sigaction action = {};
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(kSignals[i], &action, &gPrevious[i]);
    }
}

QuitOnSignals::~QuitOnSignals()
{
    if (!m_notifier)
        return;
    for (int i = 0; i < 2; ++i)
        ::sigaction(kSignals[i], &gPrevious[i], nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
}

void QuitOnSignals::readSignals()
{
    unsigned char byte = 0;
    int last = 0;
    while (::read(gPipe[0], &byte, 1) == 1)
        last = byte;
    if (last == 0 || m_signal != 0)
        return;
    m_signal = last;
    QLOG_INFO() << "QuitOnSignals: signal" << last << "received, ending like the close button";
    emit quitting(last);
    // Every running event loop ends, a modal dialog's as well as main's.
    QCoreApplication::quit();
}
