// The Linux stay-on-top backend against a real X server: a withdrawn window gets
// the state property, a mapped one becomes a request to the window manager.
#include "platform/windowstate.h"
#include "x11testutil.h"

#include <QElapsedTimer>
#include <QWidget>
#include <QX11Info>
#include <QtTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using x11test::netWmState;

// A stand-in window manager: the one client that may redirect the root window.
class FakeWindowManager
{
public:
    // Opens a second connection to the server named by DISPLAY, apart from the toolkit's own, so
    // the server sees two different clients. If no server answers, mDisplay stays null and ok()
    // tells.
    FakeWindowManager() : mDisplay(XOpenDisplay(nullptr))
    {
        if (mDisplay) {
            XSelectInput(mDisplay, DefaultRootWindow(mDisplay), SubstructureRedirectMask | SubstructureNotifyMask);
            // Waits until the server has handled the selection. Without it a message sent on the
            // toolkit's connection could arrive first and miss this client.
            XSync(mDisplay, False);
        }
    }
    ~FakeWindowManager()
    {
        if (mDisplay)
            XCloseDisplay(mDisplay);
    }
    // Check this first: the methods below hand mDisplay straight to Xlib.
    bool ok() const { return mDisplay != nullptr; }

    // The next client message to the root window, waiting at most timeoutMs.
    bool nextClientMessage(XClientMessageEvent *out, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            // XPending keeps XNextEvent from blocking, which would defeat the timeout. Events of
            // other types are taken off the queue and dropped.
            while (XPending(mDisplay)) {
                XEvent event;
                XNextEvent(mDisplay, &event);
                if (event.type == ClientMessage) {
                    *out = event.xclient;
                    return true;
                }
            }
            // Waits with the Qt event loop running, so the test's own window keeps handling its
            // events meanwhile.
            QTest::qWait(10);
        }
        return false;
    }
    // Atoms belong to the server, so values interned here compare equal to those sent over the
    // toolkit's connection. False creates a name that does not exist yet.
    Atom atom(const char *name) { return XInternAtom(mDisplay, name, False); }

private:
    Display *mDisplay;
};

} // namespace

// Four of the tests need an X server and the last one needs its absence, so a single run skips one
// group or the other.
class TestWindowState : public QObject
{
    Q_OBJECT

private slots:
    void withdrawnWindowGetsTheState();
    void keepsOtherStates();
    void mappedWindowAsksTheWindowManager();
    void unknownWindowIsAnError();
    void withoutDisplay();

private:
    bool onX11() const { return QX11Info::isPlatformX11(); }
};

void TestWindowState::withdrawnWindowGetsTheState()
{
    if (!onX11())
        QSKIP("needs an X server");
    QWidget window;
    // winId() creates the native window without mapping it, which gives the withdrawn case.
    const WId id = window.winId();
    QCOMPARE(platform::windowState().setTopmost(id), platform::WindowStateResult::Ok);
    QCOMPARE(netWmState(id), QVector<QByteArray>{"_NET_WM_STATE_ABOVE"});
    // Asking again does not pile up.
    QCOMPARE(platform::windowState().setTopmost(id), platform::WindowStateResult::Ok);
    QCOMPARE(netWmState(id), QVector<QByteArray>{"_NET_WM_STATE_ABOVE"});

    // The toolkit keeps the state when it maps the window.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(netWmState(id).contains("_NET_WM_STATE_ABOVE"));
}

void TestWindowState::keepsOtherStates()
{
    if (!onX11())
        QSKIP("needs an X server");
    QWidget window;
    const WId id = window.winId();
    Display *display = QX11Info::display();
    const Atom skip = XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False);
    // With format 32 Xlib reads an array of longs, and Atom has that size, so the address of one
    // atom serves as a list of one.
    XChangeProperty(display, id, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&skip), 1);
    QCOMPARE(platform::windowState().setTopmost(id), platform::WindowStateResult::Ok);
    // The order counts: the state already there stays first and the new one is appended.
    QCOMPARE(netWmState(id), (QVector<QByteArray>{"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_ABOVE"}));
}

void TestWindowState::mappedWindowAsksTheWindowManager()
{
    if (!onX11())
        QSKIP("needs an X server");
    QWidget window;
    window.setGeometry(10, 20, 120, 80);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QRect before = window.geometry();

    // Made only after the window is exposed. From here on map requests are redirected to this
    // client, which does not answer them, so a later show() would never map.
    FakeWindowManager manager;
    QVERIFY(manager.ok());
    QCOMPARE(platform::windowState().setTopmost(window.winId()), platform::WindowStateResult::Ok);
    XClientMessageEvent message;
    QVERIFY(manager.nextClientMessage(&message, 10000));
    QCOMPARE(message.window, Window(window.winId()));
    QCOMPARE(message.message_type, manager.atom("_NET_WM_STATE"));
    QCOMPARE(message.format, 32);
    QCOMPARE(message.data.l[0], 1L); // add
    QCOMPARE(Atom(message.data.l[1]), manager.atom("_NET_WM_STATE_ABOVE"));
    // The second state of the request is unused: one message changes one state.
    QCOMPARE(message.data.l[2], 0L);
    QCOMPARE(message.data.l[3], 1L); // a normal application
    // Neither moved nor resized, and the state stays the window manager's to write.
    QCOMPARE(window.geometry(), before);
    QVERIFY(!netWmState(window.winId()).contains("_NET_WM_STATE_ABOVE"));
}

void TestWindowState::unknownWindowIsAnError()
{
    if (!onX11())
        QSKIP("needs an X server");
    WId id = 0;
    {
        // Leaving the block destroys the widget with its native window, while id keeps the number
        // of a window that no longer exists.
        QWidget gone;
        id = gone.winId();
    }
    QCOMPARE(platform::windowState().setTopmost(id), platform::WindowStateResult::Error);
    QCOMPARE(platform::windowState().setTopmost(0), platform::WindowStateResult::Error);
}

void TestWindowState::withoutDisplay()
{
    if (onX11())
        QSKIP("runs without an X server");
    QWidget window;
    // The window is alive here, so the result stems from the platform and not from a stale id.
    QCOMPARE(platform::windowState().setTopmost(window.winId()), platform::WindowStateResult::NoDisplay);
}

QTEST_MAIN(TestWindowState)
#include "tst_windowstate.moc"
