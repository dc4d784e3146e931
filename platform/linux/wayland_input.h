// Input on a Wayland session: the remote-desktop portal where the desktop
// offers one, else a uinput device when /dev/uinput is writable, else none (the
// input channel then reports injection unavailable). Chosen once, on first use.
#pragma once

#include <QDBusConnection>
#include <QString>

namespace platform {
namespace wayland {

enum class InputRoute { portal, uinput, unavailable };

const char *toString(InputRoute route);

// What the choice looks at; the system's answers, or a test's.
class InputProbe
{
public:
    virtual ~InputProbe() = default;
    // The remote-desktop portal offers a keyboard and a pointer.
    virtual bool remoteDesktopOffered() = 0;
    virtual bool uinputWritable() = 0;
};

class SystemInputProbe : public InputProbe
{
public:
    explicit SystemInputProbe(const QDBusConnection &bus = QDBusConnection::sessionBus(),
                              const QString &uinputPath = QStringLiteral("/dev/uinput"), int timeoutMs = 5000);
    bool remoteDesktopOffered() override;
    bool uinputWritable() override;

private:
    QDBusConnection m_bus;
    QString m_uinputPath;
    int m_timeoutMs;
};

// The route the probes allow, first to last: portal, uinput, unavailable.
InputRoute chooseInputRoute(InputProbe &probe);

} // namespace wayland
} // namespace platform
