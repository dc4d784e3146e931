// Hot keys as passive key grabs on the X root window. Qt's own X connection
// makes the grabs, so the key presses arrive through Qt's native event filters.
#include "platform/hotkeys.h"

#include <QGuiApplication>
#include <QHash>
#include <QX11Info>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>

namespace {

// The same four bits that nativeKeyOf can set, so a reported press compares equal to the
// combination that was grabbed.
const quint32 kModifierMask = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// The keys a hot key may use and the keysyms of the same physical keys.
KeySym keysymOf(int qtKey)
{
    // Digits, letters and function keys run in the same order in Qt and X, so the distance from
    // the first one carries over: Key_3 is 3 past Key_0 and gives XK_3.
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        return XK_0 + (qtKey - Qt::Key_0);
    // The lowercase keysym names the key itself; Shift travels separately as a modifier bit.
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return XK_a + (qtKey - Qt::Key_A);
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return XK_F1 + (qtKey - Qt::Key_F1);
    // Some Qt keys share a keysym: Tab with Backtab, and Return with Enter. Such pairs become the
    // same native key and cannot be grabbed as separate hot keys.
    static const QHash<int, KeySym> table = {
        {Qt::Key_Space, XK_space},
        // The arithmetic keys are those of the keypad.
        {Qt::Key_Asterisk, XK_KP_Multiply},
        {Qt::Key_Plus, XK_KP_Add},
        {Qt::Key_Comma, XK_KP_Separator},
        {Qt::Key_Minus, XK_KP_Subtract},
        {Qt::Key_Slash, XK_KP_Divide},
        {Qt::Key_Escape, XK_Escape},
        {Qt::Key_Tab, XK_Tab},
        {Qt::Key_Backtab, XK_Tab},
        {Qt::Key_Backspace, XK_BackSpace},
        {Qt::Key_Return, XK_Return},
        {Qt::Key_Enter, XK_Return},
        {Qt::Key_Insert, XK_Insert},
        {Qt::Key_Delete, XK_Delete},
        {Qt::Key_Pause, XK_Pause},
        {Qt::Key_Print, XK_Print},
        {Qt::Key_SysReq, XK_Sys_Req},
        {Qt::Key_Clear, XK_Clear},
        {Qt::Key_Home, XK_Home},
        {Qt::Key_End, XK_End},
        {Qt::Key_Left, XK_Left},
        {Qt::Key_Up, XK_Up},
        {Qt::Key_Right, XK_Right},
        {Qt::Key_Down, XK_Down},
        {Qt::Key_PageUp, XK_Prior},
        {Qt::Key_PageDown, XK_Next},
        {Qt::Key_VolumeDown, XF86XK_AudioLowerVolume},
        {Qt::Key_VolumeMute, XF86XK_AudioMute},
        {Qt::Key_VolumeUp, XF86XK_AudioRaiseVolume},
        {Qt::Key_MediaPlay, XF86XK_AudioPlay},
        {Qt::Key_MediaStop, XF86XK_AudioStop},
        {Qt::Key_MediaPrevious, XF86XK_AudioPrev},
        {Qt::Key_MediaNext, XF86XK_AudioNext},
    };
    return table.value(qtKey, NoSymbol);
}

// nativeKeyOf translates a Qt combination into a keycode and X modifier bits, grab and ungrab take
// that form, and pressedHotKey returns it for a key press. The caller can thus match a press
// against its own list without translating back.
class XcbHotKeys : public platform::HotKeys
{
public:
    platform::NativeHotKey nativeKeyOf(int qtKey, Qt::KeyboardModifiers modifiers) override
    {
        platform::NativeHotKey native;
        if (modifiers & Qt::ShiftModifier)
            native.modifiers |= XCB_MOD_MASK_SHIFT;
        if (modifiers & Qt::ControlModifier)
            native.modifiers |= XCB_MOD_MASK_CONTROL;
        if (modifiers & Qt::AltModifier)
            native.modifiers |= XCB_MOD_MASK_1;
        if (modifiers & Qt::MetaModifier)
            native.modifiers |= XCB_MOD_MASK_4;
        const KeySym sym = keysymOf(qtKey);
        // XKeysymToKeycode gives 0 when no key carries the symbol, which grab and ungrab reject.
        // The keycode belongs to the current keymap, so a stored one can go stale when the layout
        // changes.
        if (sym != NoSymbol && hasDisplay())
            native.key = XKeysymToKeycode(QX11Info::display(), sym);
        return native;
    }

    Result grab(const platform::NativeHotKey &key) override
    {
        if (!hasDisplay())
            return Result::noDisplay;
        if (key.key == 0)
            return Result::error;
        xcb_connection_t *connection = QX11Info::connection();
        // A passive grab matches the exact modifier state, so each lock state needs its own. With
        // NumLock on Mod2, Ctrl (4) is grabbed as 4, 6, 20 and 22.
        const std::array<quint32, 4> variants = lockVariants();
        Result result = Result::ok;
        int done = 0;
        for (quint32 variant : variants) {
            const xcb_void_cookie_t cookie =
                xcb_grab_key_checked(connection, 1, QX11Info::appRootWindow(), static_cast<uint16_t>(key.modifiers | variant),
                                     static_cast<xcb_keycode_t>(key.key), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            // Waits for the server's answer to this request. XCB_ACCESS means that another client
            // already holds the combination, and the error block is ours to free.
            if (xcb_generic_error_t *error = xcb_request_check(connection, cookie)) {
                result = error->error_code == XCB_ACCESS ? Result::taken : Result::error;
                std::free(error);
                break;
            }
            // Counts the grabs to undo: if the third variant fails, done is 2 and only variants 0
            // and 1 are released.
            ++done;
        }
        if (result != Result::ok) {
            // All four or none: a half grab would take the key only with some locks on.
            for (int i = 0; i < done; ++i)
                xcb_ungrab_key(connection, static_cast<xcb_keycode_t>(key.key), QX11Info::appRootWindow(),
                               static_cast<uint16_t>(key.modifiers | variants[i]));
            // The unchecked ungrabs wait in the output buffer until flushed, unlike the checked
            // requests, which xcb_request_check sends itself.
            xcb_flush(connection);
        }
        return result;
    }

    bool ungrab(const platform::NativeHotKey &key) override
    {
        if (!hasDisplay() || key.key == 0)
            return false;
        xcb_connection_t *connection = QX11Info::connection();
        bool ok = true;
        for (quint32 variant : lockVariants()) {
            const xcb_void_cookie_t cookie =
                xcb_ungrab_key_checked(connection, static_cast<xcb_keycode_t>(key.key), QX11Info::appRootWindow(),
                                       static_cast<uint16_t>(key.modifiers | variant));
            if (xcb_generic_error_t *error = xcb_request_check(connection, cookie)) {
                // Goes on after a failure so that the remaining variants are still released.
                ok = false;
                std::free(error);
            }
        }
        return ok;
    }

    bool pressedHotKey(const QByteArray &eventType, void *message, platform::NativeHotKey *key) override
    {
        // Qt passes the event type by name, and only under this one is message an xcb event that
        // may be cast.
        if (eventType != "xcb_generic_event_t" || !message)
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        // The top bit marks events sent by another client with SendEvent; clearing it lets those
        // count as presses too.
        if ((event->response_type & ~0x80) != XCB_KEY_PRESS)
            return false;
        const auto *press = static_cast<const xcb_key_press_event_t *>(message);
        key->key = press->detail;
        // CapsLock, NumLock and the pointer buttons do not change the combination.
        key->modifiers = press->state & kModifierMask;
        return true;
    }

private:
    // Guards the Xlib and xcb calls here: on another Qt platform, such as Wayland, there is no X
    // connection to use.
    static bool hasDisplay() { return QX11Info::isPlatformX11() && QX11Info::connection(); }

    // The lock states a combination is grabbed under: none, CapsLock, NumLock, both.
    static std::array<quint32, 4> lockVariants()
    {
        const quint32 numLock = numLockMask();
        // Without a NumLock modifier the list is 0, 2, 0, 2. The repeats do no harm, since a
        // client may grab its own combination again.
        return {0u, XCB_MOD_MASK_LOCK, numLock, XCB_MOD_MASK_LOCK | numLock};
    }

    // The modifier bit NumLock sits on in the current keymap (usually Mod2).
    static quint32 numLockMask()
    {
        Display *display = QX11Info::display();
        const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
        XModifierKeymap *map = XGetModifierMapping(display);
        quint32 mask = 0;
        // Unused places in the map hold keycode 0, so a missing NumLock key must not be searched
        // for: it would match the first empty place.
        if (map && numLock != 0) {
            for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
                for (int i = 0; i < map->max_keypermod; ++i) {
                    // The map has eight rows of max_keypermod keycodes, one row per modifier bit.
                    // A match in row 4 gives 1 << 4, which is 16 or Mod2.
                    if (map->modifiermap[modifier * map->max_keypermod + i] == numLock) {
                        mask = 1u << modifier;
                        break;
                    }
                }
            }
        }
        if (map)
            XFreeModifiermap(map);
        return mask;
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::HotKeys, XcbHotKeys)
