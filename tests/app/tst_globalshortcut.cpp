// Hot keys on Xvfb, pressed by xdotool: one activation per press, one owner
// per combination, a grab held by another X client, CapsLock and NumLock,
// disabling, destroying one of several, unknown keys, and the key table; the
// shared filter's lifetime and a refused grab through the fake backend.
#include "app/globalshortcut.h"
#include "platform/fake/fake_hotkeys.h"

#include "testenv.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QX11Info>
#include <QtTest>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace {

// The check only returns from this helper, so after a failed xdotool run the calling test carries
// on, though it is already marked as failed.
void press(const QString &keys)
{
    QCOMPARE(testenv::runProgram(QStringLiteral("xdotool"), {QStringLiteral("key"), keys}), 0);
}

// Activations after a press: the count must reach `expected` and stay there.
void expectActivations(QSignalSpy &spy, int expected)
{
    // With zero expected there is nothing to wait for, as the count already matches. The spy is
    // not cleared between calls, so `expected` is the total since the spy was made.
    if (expected > 0)
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), expected, 5000);
    // Waiting runs the event loop, so a surplus activation that arrives late is still counted.
    // After a press that should do nothing, this is the only time in which a wrong activation can
    // show up.
    QTest::qWait(300);
    QCOMPARE(spy.count(), expected);
}

// This permits the warning and also demands it: QtTest fails a test whose ignored message never
// comes. Call it before the step that warns, once per expected warning. The keys are escaped
// because the plus in "Ctrl+F5" would otherwise be read as a quantifier.
void ignoreWarning(const char *what, const QString &keys)
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^GlobalShortcut failed to %1: \"%2\"$")
                                                              .arg(QLatin1String(what), QRegularExpression::escape(keys))));
}

// Another X client, with a connection of its own.
class OtherClient
{
public:
    // A separate connection is needed because X grabs belong to a client: the server refuses a
    // combination held by another client, but lets a client repeat its own. The null arguments
    // pick the display from the environment.
    OtherClient() : m_connection(xcb_connect(nullptr, nullptr))
    {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    // Closing the connection makes the server drop this client's grabs, so they end with the
    // object's scope and do not disturb later tests.
    ~OtherClient() { xcb_disconnect(m_connection); }

    // Whether the grab succeeded (false: someone else holds it).
    bool grab(xcb_keycode_t keycode, uint16_t modifiers)
    {
        // The checked variant keeps a refusal for the call below instead of sending it to the
        // event queue.
        const xcb_void_cookie_t cookie = xcb_grab_key_checked(m_connection, 1, m_root, modifiers, keycode,
                                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // Blocks until the server has dealt with the grab, so the result is final on return. The
        // error is null on success and otherwise belongs to the caller.
        xcb_generic_error_t *error = xcb_request_check(m_connection, cookie);
        std::free(error);
        return error == nullptr;
    }

private:
    xcb_connection_t *m_connection;
    xcb_window_t m_root;
};

xcb_keycode_t keycodeOf(KeySym sym)
{
    // Gives 0 when no key carries the keysym, which is the same value as XCB_GRAB_ANY.
    return XKeysymToKeycode(QX11Info::display(), sym);
}

} // namespace

// The tests share one X server and its keymap. Shortcuts are mostly locals whose destructors hand
// the grab back, which is why several tests can use Ctrl+Alt+F10 in turn.
class TestGlobalShortcut : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(QX11Info::isPlatformX11());
        // Ctrl+Alt+Fn is the X server's own console switch, which swallows the
        // press; here the function keys are plain keys, as on a desktop that
        // switches consoles some other way.
        for (int n = 1; n <= 12; ++n) {
            const QString name = QStringLiteral("F%1").arg(n);
            // The function keysyms are consecutive, so n = 10 gives XK_F1 + 9, which is XK_F10.
            // For a key with code 76 the expression below becomes "keycode 76 = F10 F10": the same
            // keysym with and without Shift.
            const int keycode = keycodeOf(XK_F1 + n - 1);
            QCOMPARE(testenv::runProgram(QStringLiteral("xmodmap"),
                                         {QStringLiteral("-e"), QStringLiteral("keycode %1 = %2 %2").arg(keycode).arg(name)}),
                     0);
        }
    }

    void pressActivatesOnce()
    {
        GlobalShortcut shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+F10")));
        QCOMPARE(shortcut.shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F10));
        QSignalSpy activated(&shortcut, &GlobalShortcut::activated);
        press(QStringLiteral("ctrl+alt+F10"));
        expectActivations(activated, 1);
        press(QStringLiteral("ctrl+F10")); // another combination
        expectActivations(activated, 1);
    }

    void locksDoNotMatter_data()
    {
        QTest::addColumn<QString>("lock");
        QTest::newRow("CapsLock") << "Caps_Lock";
        QTest::newRow("NumLock") << "Num_Lock";
    }

    // X compares a grab's modifiers exactly, lock bits included. Ctrl+Alt is 4 + 8 = 12, but with
    // CapsLock on the press arrives as 14, so a grab of 12 alone would miss it.
    void locksDoNotMatter()
    {
        QFETCH(QString, lock);
        GlobalShortcut shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+F10")));
        QSignalSpy activated(&shortcut, &GlobalShortcut::activated);
        press(lock); // on
        press(QStringLiteral("ctrl+alt+F10"));
        // The lock state lives in the X server and would outlast this row, so it is undone before
        // the count is checked.
        press(lock); // off again
        expectActivations(activated, 1);
    }

    // Locals die in reverse order, so `second` goes while `first` still holds the combination. Its
    // destructor is what gives the "unregister" warning expected on the last line.
    void secondInstanceOfACombinationFails()
    {
        GlobalShortcut first(QKeySequence(QStringLiteral("Ctrl+Alt+F10")));
        GlobalShortcut second;
        ignoreWarning("register", QStringLiteral("Ctrl+Alt+F10"));
        QVERIFY(!second.setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+F10"))));
        QCOMPARE(second.shortcut(), QKeySequence(QStringLiteral("Ctrl+Alt+F10"))); // what was asked for
        QSignalSpy firstActivated(&first, &GlobalShortcut::activated);
        QSignalSpy secondActivated(&second, &GlobalShortcut::activated);
        press(QStringLiteral("ctrl+alt+F10"));
        expectActivations(firstActivated, 1);
        QCOMPARE(secondActivated.count(), 0);
        // The one that failed gives nothing back, and takes nothing from the first.
        ignoreWarning("unregister", QStringLiteral("Ctrl+Alt+F10"));
    }

    void grabHeldByAnotherClient()
    {
        OtherClient other;
        // Must come before the shortcut asks, since whoever grabs first keeps the combination.
        QVERIFY(other.grab(keycodeOf(XK_F11), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT));
        GlobalShortcut shortcut;
        ignoreWarning("register", QStringLiteral("Ctrl+Shift+F11"));
        QVERIFY(!shortcut.setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+F11"))));
        // Nothing half-taken: the same combination with CapsLock is still free for others.
        QVERIFY(other.grab(keycodeOf(XK_F11), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK));
        ignoreWarning("unregister", QStringLiteral("Ctrl+Shift+F11"));
        // Moving on first tries to give up F11, which was never held, hence the warning. That
        // failure must not keep F12 from being taken.
        QVERIFY(shortcut.setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+F12"))));
    }

    void disabledSuppresses()
    {
        GlobalShortcut shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+F9")));
        QSignalSpy activated(&shortcut, &GlobalShortcut::activated);
        shortcut.setDisabled(true);
        QVERIFY(!shortcut.isEnabled());
        press(QStringLiteral("ctrl+alt+F9"));
        expectActivations(activated, 0);
        shortcut.setEnabled();
        press(QStringLiteral("ctrl+alt+F9"));
        expectActivations(activated, 1);
        // setProperty() returns false for a property that is not declared or not writable, so this
        // also checks the declaration. The total then has to stay at 1.
        QVERIFY(shortcut.setProperty("enabled", false));
        press(QStringLiteral("ctrl+alt+F9"));
        expectActivations(activated, 1);
    }

    void destroyingOneLeavesTheOthers()
    {
        // On the heap, so that it can be destroyed while the other two live on.
        auto *first = new GlobalShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+F1")));
        GlobalShortcut second(QKeySequence(QStringLiteral("Ctrl+Alt+F2")));
        GlobalShortcut third(QKeySequence(QStringLiteral("Ctrl+Alt+F3")));
        QSignalSpy secondActivated(&second, &GlobalShortcut::activated);
        QSignalSpy thirdActivated(&third, &GlobalShortcut::activated);
        delete first;
        press(QStringLiteral("ctrl+alt+F2"));
        press(QStringLiteral("ctrl+alt+F3"));
        expectActivations(secondActivated, 1);
        expectActivations(thirdActivated, 1);
        // The first one's combination went back to the X server.
        OtherClient other;
        QVERIFY(other.grab(keycodeOf(XK_F1), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
        // The counterpart of the line above: `second` still holds F2, so the other client must be
        // refused.
        QVERIFY(!other.grab(keycodeOf(XK_F2), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    }

    void setShortcutMovesTheGrab()
    {
        GlobalShortcut shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+F4")));
        QVERIFY(shortcut.setProperty("shortcut", QKeySequence(QStringLiteral("Ctrl+Alt+F5"))));
        QCOMPARE(shortcut.property("shortcut").value<QKeySequence>(), QKeySequence(QStringLiteral("Ctrl+Alt+F5")));
        QSignalSpy activated(&shortcut, &GlobalShortcut::activated);
        press(QStringLiteral("ctrl+alt+F5"));
        expectActivations(activated, 1);
        OtherClient other;
        // Succeeds only if the move to F5 released F4.
        QVERIFY(other.grab(keycodeOf(XK_F4), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    }

    void unknownKeyTakesNothing()
    {
        GlobalShortcut shortcut;
        ignoreWarning("register", QStringLiteral("Ctrl+Menu"));
        QVERIFY(!shortcut.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Menu)));
        // Keycode 0 is "any key": no grab of it may exist.
        OtherClient other;
        // A grab of any key with Control conflicts with every Control grab another client has on
        // the root window, so success shows that nothing was left behind.
        QVERIFY(other.grab(XCB_GRAB_ANY, XCB_MOD_MASK_CONTROL));
        ignoreWarning("unregister", QStringLiteral("Ctrl+Menu"));
    }

    // Each row pairs a Qt key with the keysym whose physical key it must reach. Where a character
    // sits on two keys, as plus and minus do, the row names the one chosen.
    void keyTable_data()
    {
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<int>("keysym");
        QTest::newRow("Space") << int(Qt::Key_Space) << int(XK_space);
        QTest::newRow("Asterisk is the keypad's") << int(Qt::Key_Asterisk) << int(XK_KP_Multiply);
        QTest::newRow("Plus is the keypad's") << int(Qt::Key_Plus) << int(XK_KP_Add);
        QTest::newRow("Minus is the keypad's") << int(Qt::Key_Minus) << int(XK_KP_Subtract);
        QTest::newRow("Slash is the keypad's") << int(Qt::Key_Slash) << int(XK_KP_Divide);
        QTest::newRow("0") << int(Qt::Key_0) << int(XK_0);
        QTest::newRow("9") << int(Qt::Key_9) << int(XK_9);
        QTest::newRow("A") << int(Qt::Key_A) << int(XK_a);
        QTest::newRow("Z") << int(Qt::Key_Z) << int(XK_z);
        QTest::newRow("Escape") << int(Qt::Key_Escape) << int(XK_Escape);
        QTest::newRow("Backtab is Tab") << int(Qt::Key_Backtab) << int(XK_Tab);
        QTest::newRow("Backspace") << int(Qt::Key_Backspace) << int(XK_BackSpace);
        QTest::newRow("Enter is Return") << int(Qt::Key_Enter) << int(XK_Return);
        QTest::newRow("Delete") << int(Qt::Key_Delete) << int(XK_Delete);
        QTest::newRow("Pause") << int(Qt::Key_Pause) << int(XK_Pause);
        QTest::newRow("Print") << int(Qt::Key_Print) << int(XK_Print);
        QTest::newRow("Home") << int(Qt::Key_Home) << int(XK_Home);
        QTest::newRow("Down") << int(Qt::Key_Down) << int(XK_Down);
        QTest::newRow("PageUp") << int(Qt::Key_PageUp) << int(XK_Prior);
        QTest::newRow("PageDown") << int(Qt::Key_PageDown) << int(XK_Next);
        QTest::newRow("F1") << int(Qt::Key_F1) << int(XK_F1);
        QTest::newRow("F12") << int(Qt::Key_F12) << int(XK_F12);
        QTest::newRow("VolumeUp") << int(Qt::Key_VolumeUp) << int(XF86XK_AudioRaiseVolume);
        QTest::newRow("MediaPlay") << int(Qt::Key_MediaPlay) << int(XF86XK_AudioPlay);
        QTest::newRow("MediaNext") << int(Qt::Key_MediaNext) << int(XF86XK_AudioNext);
    }

    void keyTable()
    {
        QFETCH(int, qtKey);
        QFETCH(int, keysym);
        const platform::NativeHotKey native =
            platform::hotKeys().nativeKeyOf(qtKey, Qt::ShiftModifier | Qt::MetaModifier);
        // Checked first, because a keysym missing from the keymap also gives 0 and the comparison
        // below would then pass as 0 == 0.
        QVERIFY(native.key != 0);
        QCOMPARE(native.key, quint32(keycodeOf(KeySym(keysym))));
        // Shift is 1 and Mod4 is 64, so exactly 65 is expected, with no lock bits added.
        QCOMPARE(native.modifiers, quint32(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4));
    }

    void modifiers_data()
    {
        QTest::addColumn<int>("qt");
        QTest::addColumn<int>("x");
        QTest::newRow("Shift") << int(Qt::ShiftModifier) << int(XCB_MOD_MASK_SHIFT);
        QTest::newRow("Control") << int(Qt::ControlModifier) << int(XCB_MOD_MASK_CONTROL);
        QTest::newRow("Alt") << int(Qt::AltModifier) << int(XCB_MOD_MASK_1);
        QTest::newRow("Meta") << int(Qt::MetaModifier) << int(XCB_MOD_MASK_4);
        QTest::newRow("Control+Alt") << int(Qt::ControlModifier | Qt::AltModifier)
                                     << int(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1);
    }

    // The key stays F10 throughout, so only the modifiers vary. Control+Alt must give 4 + 8 = 12,
    // both bits and nothing more.
    void modifiers()
    {
        QFETCH(int, qt);
        QFETCH(int, x);
        QCOMPARE(platform::hotKeys().nativeKeyOf(Qt::Key_F10, Qt::KeyboardModifiers(qt)).modifiers, quint32(x));
    }

    // Through the fake: one filter, there while any instance lives.
    void filterLivesWithTheInstances()
    {
        platform::FakeHotKeys fake;
        // Declared after the fake and before any shortcut, so on leaving the scope the shortcuts
        // go first, then this, then the fake.
        platform::ScopedBackend<platform::HotKeys> backend(&fake);
        QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
        platform::NativeHotKey f7 = fake.nativeKeyOf(Qt::Key_F7, Qt::ControlModifier);
        // The key is taken by value because the filter gets a pointer to it as the native event.
        // Delivery is a direct call, so the counts can be checked without waiting.
        const auto deliver = [&](platform::NativeHotKey key) {
            long result = 0;
            const int before = fake.eventsSeen;
            dispatcher->filterNativeEvent(platform::FakeHotKeys::kEventType, &key, &result);
            return fake.eventsSeen - before; // how many filters passed it on
        };

        auto *a = new GlobalShortcut(QKeySequence(QStringLiteral("Ctrl+F7")));
        auto *b = new GlobalShortcut(QKeySequence(QStringLiteral("Ctrl+F8")));
        QSignalSpy aActivated(a, &GlobalShortcut::activated);
        // Two instances exist here, yet the event is seen once: they share one filter.
        QCOMPARE(deliver(f7), 1);
        QCOMPARE(aActivated.count(), 1);
        delete a;
        QCOMPARE(deliver(f7), 1); // b keeps the filter
        delete b;
        QCOMPARE(deliver(f7), 0); // the last one took it away
        QVERIFY(fake.grabbed.isEmpty());

        // A new instance after the last one has gone must install the filter again.
        GlobalShortcut c(QKeySequence(QStringLiteral("Ctrl+F7")));
        QSignalSpy cActivated(&c, &GlobalShortcut::activated);
        QCOMPARE(deliver(f7), 1);
        QCOMPARE(cActivated.count(), 1);
    }

    void refusedGrab()
    {
        platform::FakeHotKeys fake;
        platform::ScopedBackend<platform::HotKeys> backend(&fake);
        // Has to be in place before the shortcut asks for the same key.
        fake.refused.append(fake.nativeKeyOf(Qt::Key_F5, Qt::ControlModifier));
        GlobalShortcut shortcut;
        ignoreWarning("register", QStringLiteral("Ctrl+F5"));
        QVERIFY(!shortcut.setShortcut(QKeySequence(QStringLiteral("Ctrl+F5"))));
        QVERIFY(fake.grabbed.isEmpty());
        ignoreWarning("unregister", QStringLiteral("Ctrl+F5"));
        QVERIFY(shortcut.setShortcut(QKeySequence(QStringLiteral("Ctrl+F6"))));
        // Only F6 is held; the refused F5 left no entry.
        QCOMPARE(fake.grabbed.size(), 1);
    }
};

// Supplies the application object that the X11 calls need, then runs initTestCase() first and the
// other slots in their declared order, once per data row.
QTEST_MAIN(TestGlobalShortcut)
#include "tst_globalshortcut.moc"
