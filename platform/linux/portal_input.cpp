#include "platform/linux/portal_input.h"
#include "logging/logger.h"
#include "platform/linux/backends.h"

#include <linux/input-event-codes.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace platform {
namespace wayland {

namespace {
constexpr uint32_t kDeviceKeyboard = 1;
constexpr uint32_t kDevicePointer = 2;
constexpr uint32_t kDeviceTouchscreen = 4;
constexpr uint kVerticalAxis = 0;
// Time for the focused window to take up a keyboard, pointer or touchscreen once the seat shows it.
constexpr qint64 kTakeUpMs = 250;
// How long the seat may take to show it (the event goes through the portal and its
// desktop backend first), and what a key waits when the seat cannot be asked.
constexpr qint64 kDeviceArrivalMs = 3000;
constexpr qint64 kKeyboardSettleMs = 1000;
constexpr int kSeatPollMs = 10;
} // namespace

PortalInput::PortalInput(std::unique_ptr<ScreenCastPortal> portal, std::unique_ptr<SeatWatch> seat)
    : m_portal(portal ? std::move(portal) : std::make_unique<ScreenCastPortal>()), m_seat(std::move(seat))
{
}

PortalInput::~PortalInput()
{
    if (!m_grant.session.isEmpty())
        m_portal->closeSession(m_grant.session);
}

int PortalInput::keysymFor(uint32_t cp)
{
    // Latin-1 characters are their own keysyms; everything else has one made from its code point.
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff))
        return int(cp);
    return int(0x01000000u | cp);
}

bool PortalInput::ready()
{
    if (!m_grant.session.isEmpty())
        return true;
    if (m_tried)
        return false;
    m_tried = true;
    QString error;
    const ScreenCastPortal::Result r = m_portal->startRemoteDesktop(&m_grant, &m_devices, &error);
    if (r == ScreenCastPortal::Result::ok) {
        QLOG_INFO() << "remote-desktop session started; devices" << m_devices << "stream" << m_grant.node << m_grant.size;
        if (m_devices & kDeviceKeyboard) {
            // Where the seat has no keyboard, GNOME puts the session's one there only with
            // its first key, and a window that takes up a new keyboard learns of keys
            // already down as held, not as pressed: the receiver's first key would be lost.
            // A key that stands for no character brings the keyboard in before any real one.
            m_seatKeyboard = seat().has(SeatWatch::Device::keyboard);
            if (m_seatKeyboard == SeatWatch::Presence::absent) {
                QLOG_INFO() << "the desktop's seat has no keyboard: the session's own is brought in first";
            } else if (m_seatKeyboard == SeatWatch::Presence::unknown) {
                QLOG_INFO() << "the desktop's seat cannot be asked for a keyboard: the session's own is brought in first";
            }
            if (m_seatKeyboard != SeatWatch::Presence::present) {
                m_portal->notify(m_grant.session, QStringLiteral("NotifyKeyboardKeycode"), {int(KEY_UNKNOWN), uint(1)});
                m_portal->notify(m_grant.session, QStringLiteral("NotifyKeyboardKeycode"), {int(KEY_UNKNOWN), uint(0)});
                m_keyboardWoken.start();
            }
        }
        // A move by nothing brings a pointer in, for a first press to be heard.
        if ((m_devices & kDevicePointer) && seat().has(SeatWatch::Device::pointer) == SeatWatch::Presence::absent) {
            m_portal->notify(m_grant.session, QStringLiteral("NotifyPointerMotion"), {0.0, 0.0});
            m_pointerWoken.start();
        }
        // No touch stands for nothing, so the first one of the session brings the
        // touchscreen in and is pressed again once the window can hear it.
        if (m_devices & kDeviceTouchscreen)
            m_touchscreenToCome = seat().has(SeatWatch::Device::touch) == SeatWatch::Presence::absent;
        seatDone();
        return true;
    }
    if (r == ScreenCastPortal::Result::cancelled) {
        // The stream that asked was stopped: the next one asks again.
        m_tried = false;
        QLOG_INFO() << "remote-desktop question withdrawn, its stream was stopped";
        return false;
    }
    m_refused = r == ScreenCastPortal::Result::refused;
    if (m_refused) {
        QLOG_ERROR() << "remote control refused by the desktop (its user said no): the receiver's input is not"
                        " injected in this run";
    } else {
        QLOG_ERROR() << "input injection through the remote-desktop portal unavailable:" << error;
    }
    return false;
}

SeatWatch &PortalInput::seat()
{
    if (!m_seat)
        m_seat = makeSeatWatch();
    return *m_seat;
}

void PortalInput::seatDone()
{
    // The display connection is kept only while a device is still to come.
    if (!m_keyboardWoken.isValid() && !m_pointerWoken.isValid() && !m_touchscreenToCome)
        m_seat.reset();
}

bool PortalInput::waitForSeat(SeatWatch::Device device, const QElapsedTimer &since)
{
    while (seat().has(device) == SeatWatch::Presence::absent) {
        if (since.elapsed() >= kDeviceArrivalMs) {
            QLOG_WARN() << "the desktop's seat shows no"
                        << (device == SeatWatch::Device::keyboard  ? "keyboard"
                            : device == SeatWatch::Device::pointer ? "pointer"
                                                                   : "touchscreen")
                        << kDeviceArrivalMs << "ms after the event that brings it in";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSeatPollMs));
    }
    return true;
}

void PortalInput::keyboardSettled()
{
    if (!m_keyboardWoken.isValid())
        return;
    qint64 left = kKeyboardSettleMs - m_keyboardWoken.elapsed();
    if (m_seatKeyboard == SeatWatch::Presence::absent) {
        // Wait for the seat to show the keyboard, then give the window its moment.
        left = waitForSeat(SeatWatch::Device::keyboard, m_keyboardWoken) ? kTakeUpMs : 0;
    }
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(left));
    m_keyboardWoken.invalidate();
    seatDone();
}

void PortalInput::pointerSettled()
{
    if (!m_pointerWoken.isValid())
        return;
    if (waitForSeat(SeatWatch::Device::pointer, m_pointerWoken))
        std::this_thread::sleep_for(std::chrono::milliseconds(kTakeUpMs));
    m_pointerWoken.invalidate();
    seatDone();
}

void PortalInput::touchSettled()
{
    QElapsedTimer since;
    since.start();
    m_touchscreenToCome = false;
    const bool shown = waitForSeat(SeatWatch::Device::touch, since);
    seatDone();
    if (!shown)
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kTakeUpMs));
    // The window heard nothing of the fingers that are down: they touch again.
    for (int id = 0; id < m_maxContacts; ++id) {
        if (!m_down[id])
            continue;
        m_portal->notify(m_grant.session, QStringLiteral("NotifyTouchUp"), {uint(id)});
        m_portal->notify(m_grant.session, QStringLiteral("NotifyTouchDown"),
                         {m_grant.node, uint(id), m_at[id].x(), m_at[id].y()});
    }
}

QRect PortalInput::screenRect()
{
    QMutexLocker lock(&m_mutex);
    if (m_grant.size.isValid() && !m_grant.size.isEmpty())
        return QRect(QPoint(0, 0), m_grant.size);
    const ScreenSize size = backends::waylandScreen().primarySize();
    return QRect(0, 0, size.width, size.height);
}

Input::Result PortalInput::mouse(unsigned flags, int x, int y, int wheel)
{
    QMutexLocker lock(&m_mutex);
    if (!ready())
        return Result::unavailable;
    if (!(m_devices & kDevicePointer))
        return Result::unavailable;
    pointerSettled();
    QSize area = m_grant.size;
    if (!area.isValid() || area.isEmpty()) {
        const ScreenSize size = backends::waylandScreen().primarySize();
        area = QSize(size.width, size.height);
    }
    for (const InputEventEncoder::Event &e : m_encoder.mouse(flags, x, y, wheel)) {
        if (e.type == EV_ABS && e.code == ABS_X) {
            x = e.value;
        } else if (e.type == EV_ABS && e.code == ABS_Y) {
            if (area.isEmpty())
                return Result::unavailable;
            // 0..65535 spread over the pixels 0..size-1, as on X11.
            const double px = std::lround(x * double(area.width() - 1) / InputEventEncoder::kAbsMax);
            const double py = std::lround(e.value * double(area.height() - 1) / InputEventEncoder::kAbsMax);
            m_portal->notify(m_grant.session, QStringLiteral("NotifyPointerMotionAbsolute"),
                             {m_grant.node, px, py});
        } else if (e.type == EV_KEY) {
            m_portal->notify(m_grant.session, QStringLiteral("NotifyPointerButton"), {int(e.code), uint(e.value)});
        } else if (e.type == EV_REL && e.code == REL_WHEEL) {
            // Notches away from the user scroll up, which the portal counts as negative steps.
            m_portal->notify(m_grant.session, QStringLiteral("NotifyPointerAxisDiscrete"), {kVerticalAxis, -e.value});
        }
    }
    return Result::ok;
}

Input::Result PortalInput::key(int virtualKey, bool extended, bool up)
{
    QMutexLocker lock(&m_mutex);
    const uint16_t code = InputEventEncoder::keyCode(virtualKey, extended);
    if (code == 0)
        return Result::unmapped;
    if (!ready() || !(m_devices & kDeviceKeyboard))
        return Result::unavailable;
    keyboardSettled();
    m_portal->notify(m_grant.session, QStringLiteral("NotifyKeyboardKeycode"), {int(code), uint(up ? 0 : 1)});
    return Result::ok;
}

Input::Result PortalInput::unicode(char16_t unit, bool up)
{
    QMutexLocker lock(&m_mutex);
    if (!ready() || !(m_devices & kDeviceKeyboard))
        return Result::unavailable;
    uint32_t cp = unit;
    if (unit >= 0xd800 && unit <= 0xdbff) {
        m_highSurrogate = unit; // the low half follows
        return Result::ok;
    }
    if (unit >= 0xdc00 && unit <= 0xdfff) {
        if (!m_highSurrogate)
            return Result::error;
        cp = 0x10000 + ((uint32_t(m_highSurrogate) - 0xd800) << 10) + (uint32_t(unit) - 0xdc00);
        if (up)
            m_highSurrogate = 0;
    }
    keyboardSettled();
    m_portal->notify(m_grant.session, QStringLiteral("NotifyKeyboardKeysym"), {keysymFor(cp), uint(up ? 0 : 1)});
    return Result::ok;
}

Touch::Result PortalInput::touchInitialize(int maxContacts, const QSize &screen, QString *reason)
{
    QMutexLocker lock(&m_mutex);
    if (screen.width() < 1 || screen.height() < 1) {
        if (reason)
            *reason = QStringLiteral("no screen");
        return Touch::Result::unavailable;
    }
    if (!ready() || !(m_devices & kDeviceTouchscreen)) {
        if (reason)
            *reason = QStringLiteral("the remote-desktop session has no touchscreen");
        return Touch::Result::unavailable;
    }
    m_maxContacts = qBound(1, maxContacts, int(sizeof(m_down) / sizeof(m_down[0])));
    m_touchScreen = screen;
    for (bool &d : m_down)
        d = false; // a new session starts without fingers down
    return Touch::Result::ok;
}

Touch::Result PortalInput::touchInject(const QVector<Touch::Contact> &contacts)
{
    QMutexLocker lock(&m_mutex);
    if (m_maxContacts == 0 || m_grant.session.isEmpty())
        return Touch::Result::unavailable;
    // Every contact must be able to change as asked before anything is sent.
    for (const Touch::Contact &c : contacts) {
        if (c.id < 0 || c.id >= m_maxContacts)
            return Touch::Result::error;
        const bool down = (c.flags & Touch::Down) != 0;
        if (down == m_down[c.id] && (down || (c.flags & (Touch::Update | Touch::Up))))
            return Touch::Result::error;
    }
    const QSize area = m_grant.size.isEmpty() ? m_touchScreen : m_grant.size;
    for (const Touch::Contact &c : contacts) {
        const double x = c.location.x() * double(area.width()) / m_touchScreen.width();
        const double y = c.location.y() * double(area.height()) / m_touchScreen.height();
        if (c.flags & Touch::Down) {
            m_portal->notify(m_grant.session, QStringLiteral("NotifyTouchDown"), {m_grant.node, uint(c.id), x, y});
            m_down[c.id] = true;
            m_at[c.id] = QPointF(x, y);
        } else if (c.flags & Touch::Update) {
            m_portal->notify(m_grant.session, QStringLiteral("NotifyTouchMotion"), {m_grant.node, uint(c.id), x, y});
            m_at[c.id] = QPointF(x, y);
        } else if (c.flags & Touch::Up) {
            m_portal->notify(m_grant.session, QStringLiteral("NotifyTouchUp"), {uint(c.id)});
            m_down[c.id] = false;
        }
    }
    if (m_touchscreenToCome) {
        for (const Touch::Contact &c : contacts) {
            if (c.flags & Touch::Down) {
                touchSettled();
                break;
            }
        }
    }
    return Touch::Result::ok;
}

PortalInput &sharedPortalInput()
{
    static PortalInput instance;
    return instance;
}

void PortalInput::reset()
{
    QMutexLocker lock(&m_mutex);
    m_encoder.reset();
    m_highSurrogate = 0;
}

} // namespace wayland
} // namespace platform
