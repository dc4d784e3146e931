// Keyboard and mouse injection through a uinput device, for Wayland desktops
// that offer no remote-desktop portal: an absolute pointer whose 0..65535 range
// the compositor spreads over its outputs, three buttons, a wheel, and the keys
// of a US keyboard (virtual keys are mapped to their evdev key codes; the
// desktop's own keymap makes the characters).
#pragma once

#include "platform/input.h"
#include "platform/linux/uinput_device.h"

#include <QMutex>
#include <QString>

#include <cstdint>
#include <vector>

namespace platform {

class InputEventEncoder
{
public:
    using Event = uinput::Event;

    static constexpr int kAbsMax = 65535;

    // The events of one mouse action (move, buttons, wheel, each in that order), ending in a report.
    std::vector<Event> mouse(unsigned flags, int x, int y, int wheel);
    // The evdev key of a virtual key; 0 for none.
    static uint16_t keyCode(int virtualKey, bool extended);
    // The virtual key that types ch on a US keyboard (without its shift level); -1 for none.
    static int virtualKeyForChar(char16_t ch);
    void reset() { m_wheelRest = 0; }

private:
    int m_wheelRest = 0;
};

class UinputInput : public Input
{
public:
    explicit UinputInput(const QString &path = QStringLiteral("/dev/uinput"));

    // Creates the device; false (with the reason) when uinput cannot be used.
    bool open(QString *reason);

    QRect screenRect() override;
    Result mouse(unsigned flags, int x, int y, int wheel) override;
    int virtualKeyForChar(char16_t ch) override { return InputEventEncoder::virtualKeyForChar(ch); }
    Result key(int virtualKey, bool extended, bool up) override;
    // A key device cannot type what the keymap has no key for.
    Result unicode(char16_t, bool) override { return Result::unmapped; }
    void reset() override;

private:
    Result write(const std::vector<InputEventEncoder::Event> &events);

    QString m_path;
    QMutex m_mutex;
    uinput::Device m_device;
    InputEventEncoder m_encoder;
};

} // namespace platform
