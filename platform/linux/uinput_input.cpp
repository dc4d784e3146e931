/*
 * Turns virtual keys and mouse actions into evdev events and sends them through one uinput device.
 * The encoder translates and carries nothing between calls but the unfinished part of a wheel
 * notch; UinputInput owns it together with the device and guards both with m_mutex. open() must
 * succeed before mouse() or key() can send anything, and until then their writes come back as
 * unavailable. A key without a mapping is reported as unmapped before the device is even looked
 * at.
 */
#include "platform/linux/uinput_input.h"
#include "platform/linux/backends.h"

#include <QMutexLocker>

#include <linux/input-event-codes.h>

namespace platform {

namespace {

// keyCode() takes the first row whose vk matches. An extendedCode of 0 means there is no twin and
// the extended flag is ignored: 0x0D extended gives KEY_KPENTER, while 0x25 extended is still
// KEY_LEFT.
struct KeyEntry
{
    int vk;
    uint16_t code;
    uint16_t extendedCode; // the right-hand or navigation twin when the key comes extended
};

// Virtual keys to evdev keys, as a US keyboard has them.
const KeyEntry kKeys[] = {
    {0x08, KEY_BACKSPACE, 0}, {0x09, KEY_TAB, 0}, {0x0D, KEY_ENTER, KEY_KPENTER}, {0x10, KEY_LEFTSHIFT, 0},
    {0x11, KEY_LEFTCTRL, KEY_RIGHTCTRL}, {0x12, KEY_LEFTALT, KEY_RIGHTALT}, {0x13, KEY_PAUSE, 0},
    {0x14, KEY_CAPSLOCK, 0}, {0x1B, KEY_ESC, 0}, {0x20, KEY_SPACE, 0}, {0x21, KEY_PAGEUP, 0},
    {0x22, KEY_PAGEDOWN, 0}, {0x23, KEY_END, 0}, {0x24, KEY_HOME, 0}, {0x25, KEY_LEFT, 0}, {0x26, KEY_UP, 0},
    {0x27, KEY_RIGHT, 0}, {0x28, KEY_DOWN, 0}, {0x2C, KEY_SYSRQ, 0}, {0x2D, KEY_INSERT, 0}, {0x2E, KEY_DELETE, 0},
    {0x5B, KEY_LEFTMETA, 0}, {0x5C, KEY_RIGHTMETA, 0}, {0x5D, KEY_COMPOSE, 0},
    {0x6A, KEY_KPASTERISK, 0}, {0x6B, KEY_KPPLUS, 0}, {0x6D, KEY_KPMINUS, 0}, {0x6E, KEY_KPDOT, 0},
    {0x6F, KEY_KPSLASH, 0}, {0x90, KEY_NUMLOCK, 0}, {0x91, KEY_SCROLLLOCK, 0},
    {0xA0, KEY_LEFTSHIFT, 0}, {0xA1, KEY_RIGHTSHIFT, 0}, {0xA2, KEY_LEFTCTRL, 0}, {0xA3, KEY_RIGHTCTRL, 0},
    {0xA4, KEY_LEFTALT, 0}, {0xA5, KEY_RIGHTALT, 0},
    {0xBA, KEY_SEMICOLON, 0}, {0xBB, KEY_EQUAL, 0}, {0xBC, KEY_COMMA, 0}, {0xBD, KEY_MINUS, 0},
    {0xBE, KEY_DOT, 0}, {0xBF, KEY_SLASH, 0}, {0xC0, KEY_GRAVE, 0}, {0xDB, KEY_LEFTBRACE, 0},
    {0xDC, KEY_BACKSLASH, 0}, {0xDD, KEY_RIGHTBRACE, 0}, {0xDE, KEY_APOSTROPHE, 0},
};

// A table is needed because evdev numbers letters by keyboard row, not by alphabet: the code after
// KEY_A is KEY_S.
const uint16_t kLetters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                               KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                               KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
// Indexed by digit value; evdev places KEY_0 after KEY_9, so adding to KEY_0 would not work.
const uint16_t kDigits[10] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
const uint16_t kKeypad[10] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                              KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
// KEY_F11 and KEY_F12 do not follow KEY_F10 in evdev, hence the list.
const uint16_t kFunction[12] = {KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5,  KEY_F6,
                                KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_F11, KEY_F12};

// Characters of a US keyboard and the virtual key that types them (shifted or not).
const struct
{
    char ch;
    // For digit keys this is the ASCII digit, so '!' and '1' both lead to 0x31.
    int vk;
} kPunctuation[] = {
    {' ', 0x20},  {';', 0xBA}, {':', 0xBA}, {'=', 0xBB}, {'+', 0xBB}, {',', 0xBC}, {'<', 0xBC}, {'-', 0xBD},
    {'_', 0xBD},  {'.', 0xBE}, {'>', 0xBE}, {'/', 0xBF}, {'?', 0xBF}, {'`', 0xC0}, {'~', 0xC0}, {'[', 0xDB},
    {'{', 0xDB},  {'\\', 0xDC}, {'|', 0xDC}, {']', 0xDD}, {'}', 0xDD}, {'\'', 0xDE}, {'"', 0xDE}, {'!', '1'},
    {'@', '2'},   {'#', '3'}, {'$', '4'}, {'%', '5'}, {'^', '6'}, {'&', '7'}, {'*', '8'}, {'(', '9'}, {')', '0'},
    {'\t', 0x09}, {'\r', 0x0D}, {'\n', 0x0D},
};

} // namespace

// Flags may be combined in one call. The result is empty when there is nothing to send, for
// instance when the wheel has moved by less than a notch.
std::vector<InputEventEncoder::Event> InputEventEncoder::mouse(unsigned flags, int x, int y, int wheel)
{
    std::vector<Event> events;
    if (flags & Input::MouseMove) {
        // Positions outside the device range are clamped: 70000 becomes 65535 and -5 becomes 0.
        events.push_back({EV_ABS, ABS_X, qBound(0, x, kAbsMax)});
        events.push_back({EV_ABS, ABS_Y, qBound(0, y, kAbsMax)});
    }
    const struct
    {
        unsigned flag;
        uint16_t button;
        int value;
    } buttons[] = {{Input::LeftDown, BTN_LEFT, 1},     {Input::LeftUp, BTN_LEFT, 0},
                   {Input::RightDown, BTN_RIGHT, 1},   {Input::RightUp, BTN_RIGHT, 0},
                   {Input::MiddleDown, BTN_MIDDLE, 1}, {Input::MiddleUp, BTN_MIDDLE, 0}};
    for (const auto &b : buttons) {
        if (flags & b.flag)
            events.push_back({EV_KEY, b.button, b.value});
    }
    if ((flags & Input::Wheel) && wheel != 0) {
        // Whole notches only; a partial notch waits for the rest in the same direction.
        if ((m_wheelRest > 0) != (wheel > 0))
            m_wheelRest = 0;
        // If a notch were 120, two turns of 80 would first store 80, then reach 160, send one
        // notch and keep 40. Division truncates toward zero, so turning the other way mirrors this
        // with negative numbers.
        m_wheelRest += wheel;
        const int notches = m_wheelRest / Input::kWheelNotch;
        m_wheelRest -= notches * Input::kWheelNotch;
        if (notches != 0)
            events.push_back({EV_REL, REL_WHEEL, notches});
    }
    // No report is added to an empty list, which Device::write() accepts as success without
    // touching the kernel.
    if (!events.empty())
        events.push_back({EV_SYN, SYN_REPORT, 0});
    return events;
}

// The contiguous ranges are tried before the table. Letters must be passed as capitals, since 0x61
// is keypad 1 here and not 'a'. Returning 0 for no match is unambiguous because evdev reserves
// that code.
uint16_t InputEventEncoder::keyCode(int vk, bool extended)
{
    if (vk >= 'A' && vk <= 'Z')
        return kLetters[vk - 'A'];
    if (vk >= '0' && vk <= '9')
        return kDigits[vk - '0'];
    if (vk >= 0x60 && vk <= 0x69)
        return kKeypad[vk - 0x60];
    if (vk >= 0x70 && vk <= 0x7B)
        return kFunction[vk - 0x70];
    for (const KeyEntry &k : kKeys) {
        if (k.vk == vk)
            return extended && k.extendedCode ? k.extendedCode : k.code;
    }
    return 0;
}

// Both cases of a letter give the capital's code: 'c' becomes 'A' + 2, which is 0x43. The caller
// has to work out shift itself.
int InputEventEncoder::virtualKeyForChar(char16_t ch)
{
    if (ch >= u'a' && ch <= u'z')
        return 'A' + (ch - u'a');
    if (ch >= u'A' && ch <= u'Z')
        return ch;
    if (ch >= u'0' && ch <= u'9')
        return ch;
    for (const auto &p : kPunctuation) {
        if (char16_t(p.ch) == ch)
            return p.vk;
    }
    return -1;
}

// Just remembers the path; the node is not opened until open().
UinputInput::UinputInput(const QString &path) : m_path(path) {}

bool UinputInput::open(QString *reason)
{
    QMutexLocker lock(&m_mutex);
    // Calling open() again keeps the existing device.
    if (m_device.isOpen())
        return true;
    uinput::DeviceDescription description;
    description.name = "Telvano keyboard and pointer";
    description.product = 0x7455;
    description.keys = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};
    // Declares the whole range, not just the mapped keys, since codes cannot be added after
    // creation. It covers whatever keyCode() can return; the mouse buttons lie above it and are
    // listed separately.
    for (uint16_t code = KEY_ESC; code <= KEY_MICMUTE; ++code)
        description.keys.push_back(code);
    description.relative = {REL_WHEEL};
    // These maxima must match the clamp in the encoder's mouse().
    description.absolute = {{ABS_X, InputEventEncoder::kAbsMax}, {ABS_Y, InputEventEncoder::kAbsMax}};
    return m_device.create(m_path, description, reason);
}

QRect UinputInput::screenRect()
{
    const ScreenSize size = backends::waylandScreen().primarySize();
    return QRect(0, 0, size.width, size.height);
}

// Callers already hold m_mutex. Locking it here would deadlock, as QMutex is not recursive.
Input::Result UinputInput::write(const std::vector<InputEventEncoder::Event> &events)
{
    if (!m_device.isOpen())
        return Result::unavailable;
    return m_device.write(events) ? Result::ok : Result::error;
}

Input::Result UinputInput::mouse(unsigned flags, int x, int y, int wheel)
{
    QMutexLocker lock(&m_mutex);
    // Encoding and writing share one lock, so the wheel remainder stays consistent and reports
    // leave in the order they were encoded.
    return write(m_encoder.mouse(flags, x, y, wheel));
}

Input::Result UinputInput::key(int virtualKey, bool extended, bool up)
{
    QMutexLocker lock(&m_mutex);
    const uint16_t code = InputEventEncoder::keyCode(virtualKey, extended);
    if (code == 0)
        return Result::unmapped;
    // The value is 1 for a press and 0 for a release; the closing report makes readers act on it
    // at once.
    return write({{EV_KEY, code, up ? 0 : 1}, {EV_SYN, SYN_REPORT, 0}});
}

void UinputInput::reset()
{
    QMutexLocker lock(&m_mutex);
    // Drops the partial notch so that it cannot add to the next wheel turn; the device stays open.
    m_encoder.reset();
}

} // namespace platform
