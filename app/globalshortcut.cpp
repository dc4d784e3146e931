/*
 * Grabs one key combination per instance through the platform layer and turns its presses into
 * activated(). A static table maps each grabbed native pair to the instance that holds it:
 * registerKeys adds the entry, unregisterKeys takes it out, and the event filter looks each press
 * up there. The filter is shared, put in by the first instance and taken out by the last, so the
 * event dispatcher must exist when the first instance is made.
 */
#include "app/globalshortcut.h"

#include "platform/hotkeys.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QDebug>
#include <QHash>
#include <QPointer>

// The owner's back pointer, kept apart from the state it owns.
class OwnerPrivate
{
public:
    explicit OwnerPrivate(GlobalShortcut *owner) : owner(owner) {}
    GlobalShortcut *const owner;
};

namespace {

// Qt packs a key and its modifiers into one int, and this mask splits them: Ctrl+K is 0x0400004B,
// which gives the modifier 0x04000000 and the key 0x4B.
const int kModifierBits = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// The one filter every instance shares: it lives apart from the instances
// because it has to outlast the first of them.
class HotKeyFilter : public QAbstractNativeEventFilter
{
public:
    bool nativeEventFilter(const QByteArray &eventType, void *message, long *result) override;
};

} // namespace

class GlobalShortcutPrivate : public OwnerPrivate
{
public:
    explicit GlobalShortcutPrivate(GlobalShortcut *owner) : OwnerPrivate(owner) {}

    bool registerKeys(const QKeySequence &shortcut);
    bool unregisterKeys();
    QString keyText() const { return QKeySequence(key + int(modifiers)).toString(QKeySequence::PortableText); }

    static void activateHotKey(const platform::NativeHotKey &native);
    static void addInstance();
    static void removeInstance();

    bool enabled = true;
    int key = 0;
    Qt::KeyboardModifiers modifiers;
    bool registered = false;
    platform::NativeHotKey native; // what was grabbed, for giving it back

private:
    // Keyed by the pair itself, so that two combinations can never share an entry.
    static QHash<platform::NativeHotKey, GlobalShortcut *> &table()
    {
        // Built on first use, so it depends on no order among the static objects.
        static QHash<platform::NativeHotKey, GlobalShortcut *> shortcuts;
        return shortcuts;
    }
    static HotKeyFilter s_filter;
    static int s_instances;
    // Turns null by itself if the dispatcher dies before the last instance, so removeInstance
    // never calls a dead object.
    static QPointer<QAbstractEventDispatcher> s_dispatcher;
};

HotKeyFilter GlobalShortcutPrivate::s_filter;
int GlobalShortcutPrivate::s_instances = 0;
QPointer<QAbstractEventDispatcher> GlobalShortcutPrivate::s_dispatcher;

bool HotKeyFilter::nativeEventFilter(const QByteArray &eventType, void *message, long *result)
{
    Q_UNUSED(result);
    platform::NativeHotKey pressed;
    if (platform::hotKeys().pressedHotKey(eventType, message, &pressed))
        GlobalShortcutPrivate::activateHotKey(pressed);
    return false; // others see the event too
}

void GlobalShortcutPrivate::addInstance()
{
    if (s_instances++ == 0) {
        s_dispatcher = QAbstractEventDispatcher::instance();
        if (s_dispatcher)
            s_dispatcher->installNativeEventFilter(&s_filter);
    }
}

void GlobalShortcutPrivate::removeInstance()
{
    if (--s_instances == 0) {
        if (s_dispatcher)
            s_dispatcher->removeNativeEventFilter(&s_filter);
        s_dispatcher = nullptr;
    }
}

bool GlobalShortcutPrivate::registerKeys(const QKeySequence &shortcut)
{
    if (shortcut.isEmpty()) {
        key = 0;
        modifiers = Qt::KeyboardModifiers();
        return false; // nothing asked for: cleared, not failed
    }
    // Just the first chord counts: "Ctrl+K, Ctrl+C" grabs Ctrl+K. Key and modifiers are stored
    // before the grab is tried, so shortcut() and the warning can name a combination that failed.
    const int first = shortcut[0];
    modifiers = Qt::KeyboardModifiers(first & kModifierBits);
    key = first & ~kModifierBits;

    platform::HotKeys &hotKeys = platform::hotKeys();
    const platform::NativeHotKey wanted = hotKeys.nativeKeyOf(key, modifiers);
    bool ok = false;
    // No key is never grabbed (on X it would be every key), and a pair taken by
    // another instance stays with it.
    if (wanted.key != 0 && !table().contains(wanted))
        ok = hotKeys.grab(wanted) == platform::HotKeys::Result::ok;
    if (ok) {
        table().insert(wanted, owner);
        native = wanted;
        registered = true;
    } else {
        qWarning() << "GlobalShortcut failed to register:" << keyText();
    }
    return ok;
}

bool GlobalShortcutPrivate::unregisterKeys()
{
    bool ok = false;
    // value() gives null for a missing pair, so the test also fails when there is no entry, and a
    // pair held by another instance is left alone.
    if (registered && table().value(native) == owner) {
        ok = platform::hotKeys().ungrab(native);
        if (ok)
            table().remove(native);
    }
    if (!ok)
        qWarning() << "GlobalShortcut failed to unregister:" << keyText();
    // Cleared after the warning, which still prints the key, and whatever the result was.
    registered = false;
    key = 0;
    modifiers = Qt::KeyboardModifiers();
    return ok;
}

void GlobalShortcutPrivate::activateHotKey(const platform::NativeHotKey &pressed)
{
    // Null when no instance holds the pair; the press is then ignored.
    GlobalShortcut *shortcut = table().value(pressed);
    if (shortcut && shortcut->d->enabled)
        emit shortcut->activated();
}

GlobalShortcut::GlobalShortcut(QObject *parent) : QObject(parent), d(new GlobalShortcutPrivate(this))
{
    GlobalShortcutPrivate::addInstance();
}

// Delegating first puts the filter in place before the combination is grabbed.
GlobalShortcut::GlobalShortcut(const QKeySequence &shortcut, QObject *parent) : GlobalShortcut(parent)
{
    setShortcut(shortcut);
}

GlobalShortcut::~GlobalShortcut()
{
    if (d->key != 0)
        d->unregisterKeys();
    // Comes after the ungrab, so the filter is there for as long as this instance holds a pair.
    GlobalShortcutPrivate::removeInstance();
}

bool GlobalShortcut::setShortcut(const QKeySequence &shortcut)
{
    // The old pair goes first; otherwise setting the same combination again would find it taken in
    // the table and be refused.
    if (d->key != 0)
        d->unregisterKeys();
    return d->registerKeys(shortcut);
}

QKeySequence GlobalShortcut::shortcut() const
{
    // The two parts share no bits, so "or" rebuilds the packed value; with both zero the sequence
    // is empty.
    return QKeySequence(d->key | int(d->modifiers));
}

bool GlobalShortcut::isEnabled() const
{
    return d->enabled;
}

void GlobalShortcut::setEnabled(bool enabled)
{
    d->enabled = enabled;
}

void GlobalShortcut::setDisabled(bool disabled)
{
    d->enabled = !disabled;
}
