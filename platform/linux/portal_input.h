// Keyboard and mouse injection through the desktop's remote-desktop portal
// (GNOME, KDE): a session of its own, asked for on the first input, with one
// monitor selected so that positions are given in its coordinates. Keys go as
// evdev key codes, characters as keysyms, the wheel in whole notches.
#pragma once

#include "platform/input.h"
#include "platform/touch.h"
#include "platform/linux/portal_screencast.h"
#include "platform/linux/uinput_input.h"
#include "platform/linux/wayland_seat.h"

#include <QElapsedTimer>
#include <QMutex>

#include <memory>

namespace platform {
namespace wayland {

class PortalInput : public Input
{
public:
    // Without a seat watch of its own it asks the session's Wayland display.
    explicit PortalInput(std::unique_ptr<ScreenCastPortal> portal = nullptr, std::unique_ptr<SeatWatch> seat = nullptr);
    ~PortalInput() override;

    QRect screenRect() override;
    Result mouse(unsigned flags, int x, int y, int wheel) override;
    int virtualKeyForChar(char16_t ch) override { return InputEventEncoder::virtualKeyForChar(ch); }
    Result key(int virtualKey, bool extended, bool up) override;
    Result unicode(char16_t unit, bool up) override;
    void reset() override;

    // Touch through the same session, when the user allowed a touchscreen. Contacts
    // come in pixels of a screen of that size and are placed on the selected monitor.
    Touch::Result touchInitialize(int maxContacts, const QSize &screen, QString *reason);
    Touch::Result touchInject(const QVector<Touch::Contact> &contacts);

    // The keysym that types a Unicode code point.
    static int keysymFor(uint32_t codePoint);

private:
    // Starts the session on first use; false when there is none (refused, failed).
    bool ready();

    std::unique_ptr<ScreenCastPortal> m_portal;
    QMutex m_mutex;
    bool m_tried = false;
    bool m_refused = false;
    ScreenCastPortal::Grant m_grant;
    uint32_t m_devices = 0;
    InputEventEncoder m_encoder;
    char16_t m_highSurrogate = 0;
    // Since the keyboard was brought onto the seat; invalid once keys may follow at once.
    QElapsedTimer m_keyboardWoken;
    std::unique_ptr<SeatWatch> m_seat;
    SeatWatch::Presence m_seatKeyboard = SeatWatch::Presence::unknown;
    void keyboardSettled();
    SeatWatch &seat();
    void seatDone();
    // Waits until the seat shows the device (true), or gives up at the deadline.
    bool waitForSeat(SeatWatch::Device device, const QElapsedTimer &since);
    int m_maxContacts = 0;
    QSize m_touchScreen;
    bool m_down[10] = {};
    QPointF m_at[10];
    // The seat had no touchscreen when the session started: the first touch brings one in.
    bool m_touchscreenToCome = false;
    // Since a pointer was brought onto a seat that had none; invalid once it is there.
    QElapsedTimer m_pointerWoken;
    void pointerSettled();
    void touchSettled();
};

// The one remote-desktop session of the process, shared by keyboard, mouse and touch.
PortalInput &sharedPortalInput();

} // namespace wayland
} // namespace platform
