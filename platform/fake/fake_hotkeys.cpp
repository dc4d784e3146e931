/*
 * Answers are looked up in the public lists that a test fills, and successful grabs are kept in
 * grabbed until ungrab() takes them out.
 */
#include "platform/fake/fake_hotkeys.h"

namespace platform {

NativeHotKey FakeHotKeys::nativeKeyOf(int qtKey, Qt::KeyboardModifiers modifiers)
{
    NativeHotKey native;
    native.key = unknownKeys.contains(qtKey) ? 0 : static_cast<quint32>(qtKey);
    native.modifiers = static_cast<quint32>(modifiers);
    return native;
}

HotKeys::Result FakeHotKeys::grab(const NativeHotKey &key)
{
    if (refused.contains(key))
        return Result::taken;
    // Duplicates are kept: a combination grabbed twice needs two ungrabs, since removeOne() drops
    // one entry.
    grabbed.append(key);
    return Result::ok;
}

bool FakeHotKeys::ungrab(const NativeHotKey &key)
{
    return grabbed.removeOne(key);
}

bool FakeHotKeys::pressedHotKey(const QByteArray &eventType, void *message, NativeHotKey *key)
{
    // Counted before the type check, so foreign events count too.
    ++eventsSeen;
    if (eventType != kEventType)
        return false;
    *key = *static_cast<NativeHotKey *>(message);
    return true;
}

} // namespace platform
