/*
 * Keeps the screen saver and system sleep away for as long as at least one caller asks for it.
 * Calls to keepAwake are counted under a mutex: the first request takes both holds, one on an X
 * connection and one as a logind file descriptor, and the last release gives them back. The two
 * holds are independent, so one can be missing while the other works.
 */
#include "platform/power.h"
#include "logging/logger.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QMutex>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <unistd.h>

namespace {

// The screen saver is suspended on a connection of our own (the suspension lasts
// as long as the connection), idle sleep through a logind inhibitor when a system
// bus exists; without either the stream simply runs.
class LinuxPower : public platform::Power
{
public:
    ~LinuxPower() override { keepAwake(false); }

    void keepAwake(bool on) override
    {
        QMutexLocker lock(&mMutex);
        if (on) {
            // Only the step from 0 to 1 takes the holds; after two requests and one release the
            // count is 1 and they stay.
            if (mHolders++ > 0)
                return;
            suspendScreenSaver();
            inhibitSleep();
        } else {
            // A release without a request is ignored, so the count cannot go below 0 and cancel a
            // later request.
            if (mHolders == 0 || --mHolders > 0)
                return;
            if (mDisplay) {
                XScreenSaverSuspend(mDisplay, False);
                XCloseDisplay(mDisplay);
                mDisplay = nullptr;
            }
            if (mInhibitFd >= 0) {
                ::close(mInhibitFd);
                // Closing the descriptor is what ends the logind inhibition; -1 marks that none is
                // held.
                mInhibitFd = -1;
            }
        }
    }

private:
    void suspendScreenSaver()
    {
        mDisplay = XOpenDisplay(nullptr);
        if (!mDisplay)
            return;
        int event = 0, error = 0;
        if (XScreenSaverQueryExtension(mDisplay, &event, &error))
            XScreenSaverSuspend(mDisplay, True);
        // The suspend request has no reply and nothing else uses this connection, so without the
        // flush it could sit in Xlib's buffer unsent.
        XFlush(mDisplay);
    }

    void inhibitSleep()
    {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected())
            return;
        QDBusInterface login(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                             QStringLiteral("org.freedesktop.login1.Manager"), bus);
        if (!login.isValid())
            return;
        QDBusReply<QDBusUnixFileDescriptor> reply =
            login.call(QStringLiteral("Inhibit"), QStringLiteral("idle:sleep"), QStringLiteral("TelvanoSender"),
                       QStringLiteral("Mirroring the screen"), QStringLiteral("block"));
        // The reply object closes its own descriptor when it is destroyed, so a duplicate is kept
        // to let the inhibition outlast this method.
        if (reply.isValid())
            mInhibitFd = ::dup(reply.value().fileDescriptor());
    }

    QMutex mMutex;
    int mHolders = 0;
    Display *mDisplay = nullptr;
    int mInhibitFd = -1;
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::Power, LinuxPower)
