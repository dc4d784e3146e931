/*
 * Picks how keyboard, mouse and touch input reaches a Wayland desktop and hands out the object
 * that injects it. A probe asks the desktop portal over D-Bus and tries to open the uinput node,
 * chooseInputRoute turns the answers into a route, and waylandInput turns the route into an
 * object. waylandTouch asks only about the portal and otherwise takes uinput touch. Both keep
 * their pick in a function-local static, so a first call can block on D-Bus and later calls return
 * the same object even if the desktop's answer changes.
 */
#include "platform/linux/wayland_input.h"
#include "logging/logger.h"
#include "platform/linux/backends.h"
#include "platform/linux/portal_input.h"
#include "platform/linux/uinput_input.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace wayland {

namespace {
constexpr uint kDeviceKeyboard = 1;
constexpr uint kDevicePointer = 2;
} // namespace

const char *toString(InputRoute route)
{
    switch (route) {
    case InputRoute::portal: return "remote-desktop portal";
    case InputRoute::uinput: return "uinput";
    case InputRoute::unavailable: return "unavailable";
    }
    return "?";
}

SystemInputProbe::SystemInputProbe(const QDBusConnection &bus, const QString &uinputPath, int timeoutMs)
    : m_bus(bus), m_uinputPath(uinputPath), m_timeoutMs(timeoutMs)
{
}

bool SystemInputProbe::remoteDesktopOffered()
{
    if (!m_bus.isConnected())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                      QStringLiteral("/org/freedesktop/portal/desktop"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.portal.RemoteDesktop") << QStringLiteral("AvailableDeviceTypes");
    // Blocks the calling thread for up to m_timeoutMs; a timeout comes back as an error message
    // and so counts as no portal.
    const QDBusMessage reply = m_bus.call(get, QDBus::Block, m_timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // Properties.Get wraps its value in a variant, which has to be unpacked first; a value that is
    // not a number becomes 0 and fails the test below.
    const uint types = qdbus_cast<QDBusVariant>(reply.arguments().first()).variant().toUInt();
    // Both bits are needed: a mask of 7 gives 3 and passes, while 2 (pointer alone) gives 2 and
    // does not.
    return (types & (kDeviceKeyboard | kDevicePointer)) == (kDeviceKeyboard | kDevicePointer);
}

bool SystemInputProbe::uinputWritable()
{
    // Opening tells more than access(): a device node may be there without a driver behind it.
    const int fd = ::open(QFile::encodeName(m_uinputPath).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The descriptor is only a test and is closed again without creating a device, so the real
    // open in waylandInput can still fail later.
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

InputRoute chooseInputRoute(InputProbe &probe)
{
    InputRoute route = InputRoute::unavailable;
    // The order is the preference: uinput is not even tried when the portal offers both devices.
    if (probe.remoteDesktopOffered())
        route = InputRoute::portal;
    else if (probe.uinputWritable())
        route = InputRoute::uinput;
    QLOG_INFO() << "wayland input injection:" << toString(route);
    return route;
}

} // namespace wayland
} // namespace platform

namespace {

// The input channel's answer where nothing can inject: every call is refused
// as unavailable, as the touch path does without a device.
class UnavailableInput : public platform::Input
{
public:
    QRect screenRect() override
    {
        // The size is real even though nothing can be injected. Off the application's thread this
        // call may start the screen cast and wait for the user's answer.
        const platform::ScreenSize size = platform::backends::waylandScreen().primarySize();
        return QRect(0, 0, size.width, size.height);
    }
    Result mouse(unsigned, int, int, int) override { return Result::unavailable; }
    int virtualKeyForChar(char16_t) override { return -1; }
    Result key(int, bool, bool) override { return Result::unavailable; }
    Result unicode(char16_t, bool) override { return Result::unavailable; }
    void reset() override {}
};

} // namespace

platform::Input &platform::backends::waylandInput()
{
    static UnavailableInput unavailable;
    static platform::UinputInput uinput;
    // Runs once, and the language makes concurrent first callers wait for it. The result is a
    // reference to an object that lives as long as the process, so callers may keep it.
    static platform::Input &chosen = [&]() -> platform::Input & {
        platform::wayland::SystemInputProbe probe;
        const platform::wayland::InputRoute route = platform::wayland::chooseInputRoute(probe);
        if (route == platform::wayland::InputRoute::unavailable)
            return unavailable;
        if (route == platform::wayland::InputRoute::portal)
            return platform::wayland::sharedPortalInput();
        QString reason;
        // A failed open settles on the unavailable object for the rest of the process; there is no
        // second try.
        if (uinput.open(&reason)) {
            QLOG_INFO() << "wayland input: injecting through uinput";
            return uinput;
        }
        QLOG_WARN() << "wayland input: injection unavailable:" << reason;
        return unavailable;
    }();
    return chosen;
}

namespace {

// Touch on a Wayland desktop with the remote-desktop portal: the contacts go through its session.
class PortalTouch : public platform::Touch
{
public:
    Result initialize(int maxContacts, const QSize &screen, QString *reason) override
    {
        // No state is kept here: touch shares one portal input object with the keyboard and the
        // pointer.
        return platform::wayland::sharedPortalInput().touchInitialize(maxContacts, screen, reason);
    }
    Result inject(const QVector<Contact> &contacts) override
    {
        return platform::wayland::sharedPortalInput().touchInject(contacts);
    }
};

} // namespace

platform::Touch &platform::backends::waylandTouch()
{
    static PortalTouch portal;
    // Makes its own portal query, so it does not depend on waylandInput having been called before.
    static platform::Touch &chosen = [&]() -> platform::Touch & {
        platform::wayland::SystemInputProbe probe;
        if (probe.remoteDesktopOffered())
            return portal;
        return backends::uinputTouch();
    }();
    return chosen;
}
