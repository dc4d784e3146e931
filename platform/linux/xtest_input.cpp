// Keyboard and mouse injection through XTest on a connection of our own.
#include "platform/input.h"
#include "platform/linux/backends.h"
#include "platform/linux/injection_display.h"
#include "logging/logger.h"

#include <QHash>
#include <QSet>
#include <QMutex>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cmath>
#include <vector>

namespace {

// Windows virtual keys and the keysyms they stand for. The extended flag
// tells the navigation block and the right-hand modifiers from their keypad
// and left-hand twins; a key without an extended row is the same either way.
struct VirtualKeyRow
{
    int vk;
    bool extended;
    KeySym keysym;
};

const VirtualKeyRow kVirtualKeys[] = {
    {0x03, true, XK_Break},      {0x08, false, XK_BackSpace}, {0x09, false, XK_Tab},
    {0x0C, false, XK_KP_Begin},  {0x0C, true, XK_Clear},      {0x0D, false, XK_Return},
    {0x0D, true, XK_KP_Enter},   {0x10, false, XK_Shift_L},   {0x11, false, XK_Control_L},
    {0x11, true, XK_Control_R},  {0x12, false, XK_Alt_L},     {0x12, true, XK_Alt_R},
    {0x13, false, XK_Pause},     {0x14, false, XK_Caps_Lock}, {0x15, false, XK_Kana_Shift},
    {0x19, false, XK_Kanji},     {0x1B, false, XK_Escape},    {0x20, false, XK_space},
    {0x21, false, XK_KP_Prior},  {0x21, true, XK_Prior},      {0x22, false, XK_KP_Next},
    {0x22, true, XK_Next},       {0x23, false, XK_KP_End},    {0x23, true, XK_End},
    {0x24, false, XK_KP_Home},   {0x24, true, XK_Home},       {0x25, false, XK_KP_Left},
    {0x25, true, XK_Left},       {0x26, false, XK_KP_Up},     {0x26, true, XK_Up},
    {0x27, false, XK_KP_Right},  {0x27, true, XK_Right},      {0x28, false, XK_KP_Down},
    {0x28, true, XK_Down},       {0x29, false, XK_Select},    {0x2B, false, XK_Execute},
    {0x2C, false, XK_Print},     {0x2D, false, XK_KP_Insert}, {0x2D, true, XK_Insert},
    {0x2E, false, XK_KP_Delete}, {0x2E, true, XK_Delete},     {0x2F, false, XK_Help},
    {0x5B, false, XK_Super_L},   {0x5C, false, XK_Super_R},   {0x5D, false, XK_Menu},
    {0x6A, false, XK_KP_Multiply}, {0x6B, false, XK_KP_Add},  {0x6C, false, XK_KP_Separator},
    {0x6D, false, XK_KP_Subtract}, {0x6E, false, XK_KP_Decimal}, {0x6F, false, XK_KP_Divide},
    {0x90, false, XK_Num_Lock},  {0x91, false, XK_Scroll_Lock}, {0xA0, false, XK_Shift_L},
    {0xA1, false, XK_Shift_R},   {0xA2, false, XK_Control_L}, {0xA3, false, XK_Control_R},
    {0xA4, false, XK_Alt_L},     {0xA5, false, XK_Alt_R},     {0xBA, false, XK_semicolon},
    {0xBB, false, XK_equal},     {0xBC, false, XK_comma},     {0xBD, false, XK_minus},
    {0xBE, false, XK_period},    {0xBF, false, XK_slash},     {0xC0, false, XK_grave},
    {0xDB, false, XK_bracketleft}, {0xDC, false, XK_backslash}, {0xDD, false, XK_bracketright},
    {0xDE, false, XK_apostrophe}, {0xE2, false, XK_less},
};

// Digits, letters, keypad digits and function keys are runs in both numberings and are computed;
// the rest comes from the table. Letters map to the lower-case keysym, because that is what a key
// makes without modifiers: 0x43 gives XK_a + 2, which is XK_c.
KeySym keysymForVirtualKey(int vk, bool extended)
{
    if (vk >= 0x30 && vk <= 0x39)
        return XK_0 + KeySym(vk - 0x30);
    if (vk >= 0x41 && vk <= 0x5A)
        return XK_a + KeySym(vk - 0x41);
    if (vk >= 0x60 && vk <= 0x69)
        return XK_KP_0 + KeySym(vk - 0x60);
    if (vk >= 0x70 && vk <= 0x87)
        return XK_F1 + KeySym(vk - 0x70);
    // Remembers the first row for the key in case none has the wanted extended flag: 0x08 with the
    // flag set still gives XK_BackSpace, while 0x0D with it finds its own row, XK_KP_Enter.
    KeySym other = NoSymbol;
    for (const VirtualKeyRow &row : kVirtualKeys) {
        if (row.vk != vk)
            continue;
        if (row.extended == extended)
            return row.keysym;
        if (other == NoSymbol)
            other = row.keysym;
    }
    return other;
}

// The virtual key of a key by the keysym it makes without modifiers.
int virtualKeyForBaseKeysym(KeySym keysym)
{
    if (keysym >= XK_0 && keysym <= XK_9)
        return 0x30 + int(keysym - XK_0);
    if (keysym >= XK_a && keysym <= XK_z)
        return 0x41 + int(keysym - XK_a);
    if (keysym >= XK_A && keysym <= XK_Z)
        return 0x41 + int(keysym - XK_A);
    // Rows below 0x20 are passed over, so Tab, Return and Escape give -1. The limit also decides
    // between duplicates: XK_Shift_L is listed under 0x10 and 0xA0, and 0xA0 is returned.
    for (const VirtualKeyRow &row : kVirtualKeys)
        if (row.keysym == keysym && row.vk >= 0x20)
            return row.vk;
    return -1;
}

// The keysym that types a UTF-16 unit (a whole code point for pairs).
KeySym keysymForCodePoint(char32_t cp)
{
    switch (cp) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0A:
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
    }
    // Printable Latin-1 characters have keysyms equal to their code points.
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF))
        return KeySym(cp);
    // What is left below 0x100 are control characters without a key here, and a lone surrogate is
    // no character.
    if (cp < 0x100 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return NoSymbol;
    // Other characters use the Unicode keysym range: U+20AC becomes 0x010020AC.
    return KeySym(0x01000000 + cp);
}

// Injects input and remembers what it holds down, so that reset() can release it. Keys are found
// in a cached copy of the server's keymap, which loadKeymap() must have filled before keycodeFor()
// or spareFor() is used. Characters the keymap lacks are put on keys without symbols, and reset()
// takes them off again.
class XTestInput : public platform::Input
{
public:
    QRect screenRect() override
    {
        platform::InjectionDisplay::Use use(mDisplay);
        if (!use.display())
            return QRect();
        return platform::InjectionDisplay::primaryRect(use.display());
    }

    Result mouse(unsigned flags, int x, int y, int wheel) override
    {
        platform::InjectionDisplay::Use use(mDisplay);
        Display *display = use.display();
        if (!display)
            return Result::unavailable;
        // The move goes first, so that buttons and wheel steps in the same message act at the new
        // position.
        if (flags & MouseMove) {
            const QRect screen = platform::InjectionDisplay::primaryRect(display);
            if (!screen.isValid())
                return Result::unavailable;
            // The caller spreads 0..65535 over the pixels 0..size-1; undo it to the nearest pixel.
            const int px = screen.x() + int(std::lround(qBound(0, x, 65535) * double(screen.width() - 1) / 65535.0));
            // With a width of 1920, 0 gives pixel 0, 65535 gives 1919, and 32768 gives 959.51,
            // rounded to 960. The offset of the primary monitor is then added, since motion is in
            // coordinates of the whole X screen.
            const int py = screen.y() + int(std::lround(qBound(0, y, 65535) * double(screen.height() - 1) / 65535.0));
            XTestFakeMotionEvent(display, -1, px, py, CurrentTime);
        }
        // X numbers the buttons 1 left, 2 middle and 3 right. Each press stands before its
        // release, so a message carrying both flags makes a complete click.
        const struct
        {
            unsigned flag;
            unsigned button;
            bool press;
        } buttons[] = {{LeftDown, 1, true},   {LeftUp, 1, false},   {RightDown, 3, true},
                       {RightUp, 3, false},   {MiddleDown, 2, true}, {MiddleUp, 2, false}};
        for (const auto &b : buttons)
            if (flags & b.flag)
                pressButton(display, b.button, b.press);
        if ((flags & Wheel) && wheel != 0) {
            // X wheels move in whole notches. Whole notches are carried over between messages in
            // the same direction, but every message scrolls at least one step: a receiver that
            // sends small amounts must not see its first scrolls do nothing.
            if ((mWheelRest > 0) != (wheel > 0))
                mWheelRest = 0;
            // Division truncates towards zero, so both directions behave alike. With N for
            // kWheelNotch, a message of 1.5 N scrolls one notch and keeps 0.5 N; a second one
            // makes 2 N and scrolls two.
            mWheelRest += wheel;
            int notches = mWheelRest / kWheelNotch;
            mWheelRest -= notches * kWheelNotch;
            // A message too small for a notch scrolls one step anyway. The rest is dropped because
            // that step has already spent it; keeping it would scroll the same amount twice.
            if (notches == 0) {
                notches = wheel > 0 ? 1 : -1;
                mWheelRest = 0;
            }
            // X has no wheel event: a notch is a press and release of button 4 (up) or 5 (down).
            const unsigned button = notches > 0 ? 4 : 5;
            for (int i = 0; i < std::abs(notches); ++i) {
                XTestFakeButtonEvent(display, button, True, CurrentTime);
                XTestFakeButtonEvent(display, button, False, CurrentTime);
            }
        }
        return use.sync() ? Result::ok : Result::error;
    }

    // Finds the key that makes the character at any shift level, then names that key by its
    // unshifted symbol. On a layout with ! above 1, '!' leads to the key whose first symbol is
    // XK_1, and the answer is 0x31. The modifiers needed are not reported.
    int virtualKeyForChar(char16_t ch) override
    {
        platform::InjectionDisplay::Use use(mDisplay);
        if (!use.display() || !loadKeymap(use))
            return -1;
        const KeySym keysym = keysymForCodePoint(ch);
        if (keysym == NoSymbol)
            return -1;
        const int code = keycodeFor(keysym, false, true);
        if (code == 0)
            return -1;
        return virtualKeyForBaseKeysym(symAt(code, 0));
    }

    Result key(int virtualKey, bool extended, bool up) override
    {
        platform::InjectionDisplay::Use use(mDisplay);
        if (!use.display())
            return Result::unavailable;
        if (!loadKeymap(use))
            return Result::error;
        const KeySym keysym = keysymForVirtualKey(virtualKey, extended);
        // The search leaves out spare keys, so a virtual key cannot land on one that only carries
        // a typed character.
        const int code = keysym == NoSymbol ? 0 : keycodeFor(keysym, false, true);
        if (code == 0)
            return Result::unmapped;
        pressKey(use.display(), code, !up);
        return use.sync() ? Result::ok : Result::error;
    }

    // Types a character whatever the layout, one UTF-16 unit per call. A press records its keycode
    // under the keysym in mTyped and the release takes it from there, so a keymap change in
    // between cannot make it release another key. A release without a recorded press is unmapped.
    Result unicode(char16_t unit, bool up) override
    {
        platform::InjectionDisplay::Use use(mDisplay);
        Display *display = use.display();
        if (!display)
            return Result::unavailable;
        char32_t cp = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The first half of a pair: typed with the second.
            if (!up)
                mHighSurrogate = unit;
            return Result::ok;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (mHighSurrogate == 0)
                return Result::unmapped;
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The first half is
            // kept through the press, because the release of the second half needs it to arrive at
            // the same keysym.
            cp = 0x10000 + ((char32_t(mHighSurrogate) - 0xD800) << 10) + (unit - 0xDC00);
            if (up)
                mHighSurrogate = 0;
        }
        const KeySym keysym = keysymForCodePoint(cp);
        if (keysym == NoSymbol)
            return Result::unmapped;
        if (!loadKeymap(use))
            return Result::error;
        int code = 0;
        if (up) {
            code = mTyped.value(keysym, 0);
            mTyped.remove(keysym);
        } else {
            // Only a key that makes the character without modifiers can be pressed as it is.
            code = keycodeFor(keysym, true, false);
            // The lookup above also finds a spare key already carrying the character, since
            // spareFor() writes its mapping into the cached keymap.
            if (code == 0)
                code = spareFor(display, keysym);
            if (code != 0)
                mTyped.insert(keysym, code);
        }
        if (code == 0)
            return Result::unmapped;
        pressKey(display, code, !up);
        return use.sync() ? Result::ok : Result::error;
    }

    // Forgets half-typed pairs and wheel remainders, releases what is held and gives the borrowed
    // keys back. Releases come before the mappings are cleared, while the held keys still have
    // their symbols.
    void reset() override
    {
        platform::InjectionDisplay::Use use(mDisplay);
        Display *display = use.display();
        mHighSurrogate = 0;
        mTyped.clear();
        mWheelRest = 0;
        if (!display)
            return;
        // A session that ends with a key or button down must not leave it held on the desktop.
        for (int code : mKeysDown)
            XTestFakeKeyEvent(display, unsigned(code), False, CurrentTime);
        for (unsigned button : mButtonsDown)
            XTestFakeButtonEvent(display, button, False, CurrentTime);
        mKeysDown.clear();
        mButtonsDown.clear();
        // Without a loaded keymap no spare key has been assigned, so only the releases need to be
        // sent.
        if (!mLoaded) {
            use.sync();
            return;
        }
        std::vector<KeySym> none(size_t(mPerCode), NoSymbol);
        for (const Spare &spare : mSpares) {
            if (spare.keysym == NoSymbol)
                continue;
            XChangeKeyboardMapping(display, spare.code, mPerCode, none.data(), 1);
        }
        use.sync();
        // Makes the next lookup read the keymap afresh and collect the spare keys again.
        mLoaded = false;
        mSpares.clear();
    }

private:
    struct Spare
    {
        int code = 0;
        KeySym keysym = NoSymbol;
        // Stamp from mUseCounter; 0 for a key that has not carried a character yet.
        quint64 used = 0;
    };

    // Keeps mKeysDown in step with the events sent. It is a set, so a repeated press needs only
    // one release.
    void pressKey(Display *display, int code, bool down)
    {
        XTestFakeKeyEvent(display, unsigned(code), down ? True : False, CurrentTime);
        if (down)
            mKeysDown.insert(code);
        else
            mKeysDown.remove(code);
    }

    void pressButton(Display *display, unsigned button, bool down)
    {
        XTestFakeButtonEvent(display, button, down ? True : False, CurrentTime);
        if (down)
            mButtonsDown.insert(button);
        else
            mButtonsDown.remove(button);
    }

    // Reads the cached keymap, in which each keycode owns mPerCode consecutive symbols. Anything
    // out of range gives NoSymbol, which also covers the time before the first load, when mPerCode
    // is 0.
    KeySym symAt(int code, int index) const
    {
        if (code < mMinCode || code > mMaxCode || index >= mPerCode)
            return NoSymbol;
        return mSyms[size_t((code - mMinCode) * mPerCode + index)];
    }

    // Returns at once while the cached keymap is current. The first load collects the spare keys;
    // a later one only checks those already known, so that characters placed on them stay in use.
    bool loadKeymap(platform::InjectionDisplay::Use &use)
    {
        // The flag is kept as a member until a read succeeds, so a failed read is tried again on
        // the next call even if no further change is reported.
        if (use.keymapChanged())
            mMapStale = true;
        if (mLoaded && !mMapStale)
            return true;
        Display *display = use.display();
        int minCode = 0, maxCode = 0, per = 0;
        XDisplayKeycodes(display, &minCode, &maxCode);
        KeySym *syms = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &per);
        if (!syms || per <= 0) {
            if (syms)
                XFree(syms);
            return false;
        }
        mMinCode = minCode;
        mMaxCode = maxCode;
        mPerCode = per;
        mSyms.assign(syms, syms + (maxCode - minCode + 1) * per);
        XFree(syms);
        mMapStale = false;
        if (mLoaded) {
            // Another client may have given a spare key a meaning of its own meanwhile.
            std::vector<Spare> kept;
            for (const Spare &spare : mSpares) {
                bool empty = true;
                for (int i = 0; i < mPerCode && empty; ++i)
                    empty = symAt(spare.code, i) == NoSymbol;
                // A spare key stays if it is still empty or still makes the character put on it.
                // One found empty loses its recorded keysym, so it is not mistaken for a key that
                // can type it.
                if (empty || (spare.keysym != NoSymbol && symAt(spare.code, 0) == spare.keysym))
                    kept.push_back(Spare{spare.code, empty ? NoSymbol : spare.keysym, spare.used});
            }
            mSpares.swap(kept);
        } else {
            // Keys without any symbol can carry characters the keymap lacks.
            mSpares.clear();
            for (int code = mMaxCode; code >= mMinCode; --code) {
                bool empty = true;
                for (int i = 0; i < mPerCode && empty; ++i)
                    empty = symAt(code, i) == NoSymbol;
                if (empty)
                    mSpares.push_back(Spare{code, NoSymbol, 0});
            }
            mLoaded = true;
        }
        return true;
    }

    // A keycode with the keysym: unmodified only (level one), or at any level.
    // Keys and characters by virtual key skip the spare keys, which carry
    // typed characters and are no keys of the layout.
    int keycodeFor(KeySym keysym, bool unmodifiedOnly, bool layoutOnly) const
    {
        // The first level is searched over all keys before any higher one, so a key that makes the
        // symbol unmodified wins over one that needs Shift.
        for (int code = mMinCode; code <= mMaxCode; ++code)
            if (symAt(code, 0) == keysym && !(layoutOnly && isSpare(code)))
                return code;
        if (unmodifiedOnly)
            return 0;
        for (int index = 1; index < mPerCode; ++index)
            for (int code = mMinCode; code <= mMaxCode; ++code)
                if (symAt(code, index) == keysym && !(layoutOnly && isSpare(code)))
                    return code;
        return 0;
    }

    bool isSpare(int code) const
    {
        for (const Spare &spare : mSpares)
            if (spare.code == code)
                return true;
        return false;
    }

    // A spare key that makes the keysym at every shift level. The mapping
    // stays until reset(): clients translate a key event with the mapping
    // they fetch after it, so changing it back at once could reach them first.
    int spareFor(Display *display, KeySym keysym)
    {
        if (mSpares.empty())
            return 0;
        // Takes the key with the lowest stamp unless one already carries the keysym. Unused keys
        // have stamp 0 and go first; after that an assigned key is given a new character.
        Spare *chosen = &mSpares.front();
        for (Spare &spare : mSpares) {
            if (spare.keysym == keysym) {
                spare.used = ++mUseCounter;
                return spare.code;
            }
            if (spare.used < chosen->used)
                chosen = &spare;
        }
        // The same symbol at the first two levels keeps the character unchanged when Shift is
        // held. The array spans the full mPerCode, the row length used in the cached keymap.
        std::vector<KeySym> syms(size_t(mPerCode), NoSymbol);
        syms[0] = keysym;
        if (mPerCode > 1)
            syms[1] = keysym;
        XChangeKeyboardMapping(display, chosen->code, mPerCode, syms.data(), 1);
        // The server must have taken the new mapping before the key event that relies on it is
        // sent.
        XSync(display, False);
        chosen->keysym = keysym;
        chosen->used = ++mUseCounter;
        // Updates the cached row as well, so the next search finds the character without reading
        // the keymap again. With a lowest keycode of 8 and 7 symbols per key, keycode 10 starts at
        // (10 - 8) * 7 = 14.
        const size_t base = size_t((chosen->code - mMinCode) * mPerCode);
        std::copy(syms.begin(), syms.end(), mSyms.begin() + long(base));
        return chosen->code;
    }

    platform::InjectionDisplay mDisplay;
    std::vector<KeySym> mSyms;
    int mMinCode = 0, mMaxCode = 0, mPerCode = 0;
    bool mLoaded = false;
    bool mMapStale = false;
    std::vector<Spare> mSpares;
    quint64 mUseCounter = 0;
    QHash<KeySym, int> mTyped;
    QSet<int> mKeysDown;
    QSet<unsigned> mButtonsDown;
    // First half of a surrogate pair waiting for its second; 0 when there is none.
    char16_t mHighSurrogate = 0;
    // Wheel movement not yet scrolled, signed by direction and smaller than one notch between
    // messages.
    int mWheelRest = 0;
};

} // namespace

platform::Input &platform::backends::x11Input()
{
    // Created on the first call and shared by all callers, so held keys, the keymap and the spare
    // keys are tracked in one place.
    static XTestInput instance;
    return instance;
}
