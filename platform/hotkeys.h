// System-wide hot keys: a key combination taken for the whole desktop session,
// so that pressing it anywhere reaches the program even without focus.
#pragma once

#include "platform/registry.h"

#include <QByteArray>
#include <QHashFunctions>
#include <QString>
#include <Qt>

namespace platform {

// A key of the keyboard with the modifiers held, in the window system's terms.
// key 0 is no key: on X keycode 0 means any key, so it is never grabbed.
struct NativeHotKey
{
    quint32 key = 0;
    quint32 modifiers = 0;
};

inline bool operator==(const NativeHotKey &a, const NativeHotKey &b)
{
    return a.key == b.key && a.modifiers == b.modifiers;
}

inline uint qHash(const NativeHotKey &k, uint seed = 0)
{
    return ::qHash(qMakePair(k.key, k.modifiers), seed);
}

class HotKeys
{
public:
    enum class Result {
        ok,
        taken,     // another client holds the combination
        noDisplay, // no window system to ask
        error
    };

    virtual ~HotKeys() = default;
    // The native form of a Qt key (no modifier bits) with Shift, Control, Alt and
    // Meta; key 0 when the key is not one a hot key can use or the keyboard lacks it.
    virtual NativeHotKey nativeKeyOf(int qtKey, Qt::KeyboardModifiers modifiers) = 0;
    // Takes the combination whatever the state of CapsLock and NumLock.
    virtual Result grab(const NativeHotKey &key) = 0;
    virtual bool ungrab(const NativeHotKey &key) = 0;
    // Whether a native event (as a native event filter gets it) is the press of a
    // combination; *key is then the combination pressed.
    virtual bool pressedHotKey(const QByteArray &eventType, void *message, NativeHotKey *key) = 0;
};

QString toString(HotKeys::Result result);

inline HotKeys &hotKeys() { return Registry<HotKeys>::get(); }

} // namespace platform
