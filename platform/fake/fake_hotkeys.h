// Hot keys without a window system: every Qt key is its own native key unless
// listed as unknown, chosen combinations are refused as taken, and a test
// "presses" a combination by passing it to the native event filters.
#pragma once

#include "platform/hotkeys.h"

#include <QSet>
#include <QVector>

namespace platform {

class FakeHotKeys : public HotKeys
{
public:
    // The event type a test passes to QAbstractEventDispatcher::filterNativeEvent,
    // with a NativeHotKey* as the message.
    static constexpr const char *kEventType = "telvano_fake_hotkey";

    NativeHotKey nativeKeyOf(int qtKey, Qt::KeyboardModifiers modifiers) override;
    Result grab(const NativeHotKey &key) override;
    bool ungrab(const NativeHotKey &key) override;
    bool pressedHotKey(const QByteArray &eventType, void *message, NativeHotKey *key) override;

    QSet<int> unknownKeys;
    QVector<NativeHotKey> refused; // answered as taken
    QVector<NativeHotKey> grabbed; // held now
    int eventsSeen = 0;            // native events the filters passed on
};

} // namespace platform
