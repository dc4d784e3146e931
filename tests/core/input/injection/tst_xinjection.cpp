// The input channel into a real X server: the pointer lands on the mapped
// pixel, clicks, wheel notches, keys and typed characters reach a window as
// the right buttons and keysyms, forwarding leaves the desktop alone, and
// the slide show mode follows a full-screen presentation window.
#include "core/input/pointercontrl.h"
#include "inputmessages.h"
#include "platform/fake/fake_servicemanager.h"
#include "platform/linux/uinput_touch.h"
#include "receiverpeer.h"
#include "testenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QUdpSocket>
#include <QtTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace {

// A window over the whole screen that writes down what reaches it.
class EventWindow
{
public:
    // Waits until the window is mapped, because focus() may set the input focus only on a viewable
    // window. If the display can't be opened, mDisplay stays null and no window is made; callers
    // check display() before using the other methods.
    EventWindow()
    {
        mDisplay = XOpenDisplay(nullptr);
        if (!mDisplay)
            return;
        const int screen = DefaultScreen(mDisplay);
        mWindow = XCreateSimpleWindow(mDisplay, DefaultRootWindow(mDisplay), 0, 0,
                                      unsigned(DisplayWidth(mDisplay, screen)), unsigned(DisplayHeight(mDisplay, screen)),
                                      0, 0, 0);
        // Selected before mapping: StructureNotifyMask brings the MapNotify that the loop below
        // waits for, and without it the loop would block forever.
        XSelectInput(mDisplay, mWindow,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
        XMapRaised(mDisplay, mWindow);
        XEvent event;
        do
            XNextEvent(mDisplay, &event);
        while (event.type != MapNotify);
        focus();
    }
    ~EventWindow()
    {
        // Closing the connection also destroys the window, so it needs no call of its own.
        if (mDisplay)
            XCloseDisplay(mDisplay);
    }

    Display *display() const { return mDisplay; }

    // Raising makes clicks land here and the focus makes keys arrive here. XSync returns only once
    // the server has carried out both, so input injected afterwards from another connection finds
    // the window ready.
    void focus()
    {
        XRaiseWindow(mDisplay, mWindow);
        XSetInputFocus(mDisplay, mWindow, RevertToPointerRoot, CurrentTime);
        XSync(mDisplay, False);
    }

    QPoint pointer()
    {
        Window root = None, child = None;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        // Asks the server directly, in root coordinates, so the answer doesn't depend on which
        // events this window received.
        XQueryPointer(mDisplay, DefaultRootWindow(mDisplay), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return QPoint(rx, ry);
    }

    // Everything that arrives up to and including the event described as last.
    QStringList collectUntil(const QString &last, int timeoutMs = 10000)
    {
        QStringList seen;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            // XNextEvent blocks when nothing is queued, which would defeat the time-out, so it is
            // called only when XPending reports an event. qWait keeps this thread's Qt events
            // running meanwhile.
            if (!XPending(mDisplay)) {
                QTest::qWait(5);
                continue;
            }
            XEvent event;
            XNextEvent(mDisplay, &event);
            QString text;
            switch (event.type) {
            case MappingNotify:
                // Xlib keeps its own copy of the keymap. Without the refresh, a key whose keysym
                // has just changed would be looked up under its old one.
                XRefreshKeyboardMapping(&event.xmapping);
                break;
            case KeyPress:
            case KeyRelease:
                // Index 0 is the keysym without modifiers, in hex: the key for 'A' reads "key 61
                // down" whether or not shift is held.
                text = QStringLiteral("key %1 %2")
                           .arg(quint64(XLookupKeysym(&event.xkey, 0)), 0, 16)
                           .arg(event.type == KeyPress ? "down" : "up");
                break;
            case ButtonPress:
            case ButtonRelease:
                // Root coordinates, so the text can be compared with screen pixels, as in "press 1
                // @711,356".
                text = QStringLiteral("%1 %2 @%3,%4")
                           .arg(event.type == ButtonPress ? "press" : "release")
                           .arg(event.xbutton.button)
                           .arg(event.xbutton.x_root)
                           .arg(event.xbutton.y_root);
                break;
            default:
                break;
            }
            if (text.isEmpty())
                continue;
            seen << text;
            // A prefix is enough: "release 2" matches "release 2 @683,384", so a caller can wait
            // for the button without knowing where it was clicked.
            if (text.startsWith(last))
                return seen;
        }
        // Gives a timed-out list a last entry too, so last() is valid and a failed comparison
        // shows what was missing.
        seen << QStringLiteral("(time-out waiting for %1)").arg(last);
        return seen;
    }

private:
    Display *mDisplay = nullptr;
    Window mWindow = None;
};

QByteArray concat(const QList<QByteArray> &messages)
{
    QByteArray all;
    for (const QByteArray &m : messages)
        all += m;
    return all;
}

// Sent after the bytes under test. Events arrive in order, so once "key ff1b up" is seen, whatever
// the earlier bytes caused is already in the list. No row in keys_data uses this key, so it can't
// end a wait early.
const QByteArray kKeyMarker = msg::key(true, 0xFF1B) + msg::key(false, 0xFF1B);
// Adds "press 2" and "release 2" as the final two entries. Its coordinates also reveal where the
// preceding messages left the pointer.
const QByteArray kClickMarker = msg::mouse(2, 0, 0); // middle click where the pointer is

} // namespace

// Each test opens a channel to the peer, has the peer send raw message bytes, and reads the result
// from the X server or, when forwarding, from a socket. The peer and the window last for the whole
// run; the channel lasts for one test at most.
class TestXInjection : public QObject
{
    Q_OBJECT

private:
    // Declared before the ScopedBackend that points to it, so it is destroyed after it; the same
    // holds for mTouch below.
    platform::FakeServiceManager mServices;
    platform::ScopedBackend<platform::ServiceManager> mUseServices{&mServices};
    // The path is a name in the temporary directory that this class never creates, not a system
    // device.
    platform::UinputTouch mTouch{testenv::tmpDir() + QStringLiteral("/no-uinput")};
    platform::ScopedBackend<platform::Touch> mUseTouch{&mTouch};
    ReceiverPeer mPeer;
    std::unique_ptr<EventWindow> mWindow;
    std::unique_ptr<pointercontrl> mChannel;
    // Counts connections over the whole run, because the peer's "connected" records add up: the
    // third open() must see three of them, or it would take an earlier test's record for its own.
    int mConnections = 0;

    // Assigning to mChannel builds the new channel before destroying the old one, so a test that
    // opens twice resets it first to keep the two from overlapping.
    bool open()
    {
        mChannel = std::make_unique<pointercontrl>(mPeer.address());
        ++mConnections;
        return mPeer.waitForRecords(QStringLiteral("input"), QStringLiteral("connected"), mConnections, 10000).size() >=
               mConnections;
    }

    // True when the peer reports having sent every byte. That says nothing about the bytes having
    // been handled, which is why tests append a marker. A reply without "sent" counts as 0.
    bool send(const QByteArray &bytes)
    {
        return mPeer.call(QStringLiteral("input"), QStringLiteral("send"),
                          {{QStringLiteral("hex"), QString::fromLatin1(bytes.toHex())}})
                   .toObject()
                   .value(QStringLiteral("sent"))
                   .toInt() == bytes.size();
    }

    // Returns the path of an executable copy of the helper under the given name, or an empty
    // string if copying fails. QFile::copy refuses to overwrite, so a copy left by an earlier row
    // is reused.
    QString helperCopy(const QString &name)
    {
        const QString path = testenv::tmpDir() + QLatin1Char('/') + name;
        if (!QFile::exists(path)) {
            // A copy, not a link: the process's executable name is what is checked.
            if (!QFile::copy(QStringLiteral(SLIDESHOW_WINDOW), path))
                return QString();
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(testenv::hasDisplay(), "needs the harness's X server");
        QVERIFY(mPeer.start({QStringLiteral("--services"), QStringLiteral("input")}));
        mWindow = std::make_unique<EventWindow>();
        // The constructor can't report failure, and init() would call focus() on a null display.
        QVERIFY(mWindow->display());
    }

    // Puts back what a test may have changed: forwardingLeavesDesktopAlone leaves the service
    // running, and a helper window may have covered this one or taken the focus.
    void init()
    {
        mServices.setService(QStringLiteral("Halvorne"), platform::ServiceManager::State::stopped);
        mWindow->focus();
    }

    // Qt Test runs this after a failed test too, so no channel survives into the next one.
    void cleanup() { mChannel.reset(); }

    void cleanupTestCase()
    {
        mChannel.reset();
        mWindow.reset();
    }

    void pointerLandsOnPixel_data() { msg::addPointerPixelRows(); }
    void pointerLandsOnPixel()
    {
        QFETCH(QByteArray, message);
        QFETCH(QPoint, pixel);
        QVERIFY(open());
        // The marker clicks wherever the message put the pointer, so the release carries the pixel
        // to check; the server's own pointer position is then compared as well.
        QVERIFY(send(message + kClickMarker));
        const QStringList events = mWindow->collectUntil(QStringLiteral("release 2"));
        QCOMPARE(events.last(), QStringLiteral("release 2 @%1,%2").arg(pixel.x()).arg(pixel.y()));
        QCOMPARE(mWindow->pointer(), pixel);
    }

    // Positions scale from 1920 by 1080 to a 1366 by 768 screen: 960 * 1366 / 1920 = 683 and 540 *
    // 768 / 1080 = 384. X reports a wheel step as a press and release of button 4 (forward) or 5
    // (back).
    void buttonsAndWheel_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("left press, release")
            << concat({msg::mouseLE(0, 1000, 500), msg::mouseLE(1, 1000, 500)})
            << QStringList{"press 1 @711,356", "release 1 @711,356"};
        QTest::newRow("right press, release")
            << concat({msg::mouseLE(4, 960, 540), msg::mouseLE(8, 960, 540)})
            << QStringList{"press 3 @683,384", "release 3 @683,384"};
        // The press has 0,0 but is expected at the place the move before it set. The release at
        // 1000,500 is expected at y 355, where the mouseLE row above expects 356: the exact value
        // is 500 * 768 / 1080 = 355.56.
        QTest::newRow("drag: press here, release there")
            << concat({msg::mouse(3, 960, 540), msg::mouse(1, 0, 0), msg::mouse(0, 1000, 500)})
            << QStringList{"press 1 @683,384", "release 1 @711,355"};
        QTest::newRow("right click") << concat({msg::mouse(3, 960, 540), msg::mouse(4, 0, 0)})
                                     << QStringList{"press 3 @683,384", "release 3 @683,384"};
        QTest::newRow("wheel forward") << msg::mouseLE(16, 960, 540, 120)
                                       << QStringList{"press 4 @683,384", "release 4 @683,384"};
        // 240 is two notches of 120, hence two press and release pairs.
        QTest::newRow("wheel back two notches")
            << msg::mouseLE(3, 960, 540, 240)
            << QStringList{"press 5 @683,384", "release 5 @683,384", "press 5 @683,384", "release 5 @683,384"};
        // Kind 5 scales the amount by 25: 3 is 75, less than a notch of 120.
        QTest::newRow("each partial notch scrolls one step")
            << concat({msg::mouse(3, 960, 540), msg::mouse(8, 0, 0, 3), msg::mouse(8, 0, 0, 3)})
            << QStringList{"press 4 @683,384", "release 4 @683,384", "press 4 @683,384", "release 4 @683,384"};
        // The codes differ between the two message forms: 16 scrolls back here but forward in
        // mouseLE.
        QTest::newRow("a partial notch back") << concat({msg::mouse(3, 960, 540), msg::mouse(16, 0, 0, 1)})
                                              << QStringList{"press 5 @683,384", "release 5 @683,384"};
        // Two steps in total: 180 holds one whole notch and its remainder isn't rounded up to a
        // second, while the later 60 brings one more.
        QTest::newRow("a notch and a half, then a half")
            << concat({msg::mouse(3, 960, 540), msg::mouseLE(16, 960, 540, 180), msg::mouseLE(16, 960, 540, 60)})
            << QStringList{"press 4 @683,384", "release 4 @683,384", "press 4 @683,384", "release 4 @683,384"};
    }
    void buttonsAndWheel()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, expected);
        QVERIFY(open());
        QVERIFY(send(bytes + kClickMarker));
        QStringList events = mWindow->collectUntil(QStringLiteral("release 2"));
        // Guards the two removeLast calls, which strip the marker's press and release.
        QVERIFY(events.size() >= 2);
        events.removeLast();
        events.removeLast();
        QCOMPARE(events, expected);
    }

    void keys_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("left arrow") << concat({msg::key(true, 0xFF51), msg::key(false, 0xFF51)})
                                    << QStringList{"key ff51 down", "key ff51 up"};
        QTest::newRow("return, keypad enter, F1")
            << concat({msg::key(true, 0xFF0D), msg::key(false, 0xFF0D), msg::key(true, 0xFF8D), msg::key(false, 0xFF8D),
                       msg::key(true, 0xFFBE), msg::key(false, 0xFFBE)})
            << QStringList{"key ff0d down", "key ff0d up", "key ff8d down", "key ff8d up", "key ffbe down", "key ffbe up"};
        QTest::newRow("keypad left") << concat({msg::key(true, 0xFF96), msg::key(false, 0xFF96)})
                                     << QStringList{"key ff96 down", "key ff96 up"};
        // No shift event is expected either: the message names a key, and shift would have to be
        // sent as a key of its own.
        QTest::newRow("'A' is its key without shift") << concat({msg::key(true, 0x41), msg::key(false, 0x41)})
                                                      << QStringList{"key 61 down", "key 61 up"};
        QTest::newRow("':' is the semicolon key") << concat({msg::key(true, 0x3A), msg::key(false, 0x3A)})
                                                  << QStringList{"key 3b down", "key 3b up"};
        // The 0xE9 pair leaves no trace, and the 'b' after it shows that the channel carries on.
        QTest::newRow("character the keymap lacks is skipped")
            << concat({msg::key(true, 0xE9), msg::key(false, 0xE9), msg::key(true, 0x62), msg::key(false, 0x62)})
            << QStringList{"key 62 down", "key 62 up"};
        QTest::newRow("typed 'x'") << msg::character(u'x') << QStringList{"key 78 down", "key 78 up"};
        // Unlike the key message above, a typed 'A' must arrive as 41 at index 0, so it comes
        // through a key that has the capital without shift.
        QTest::newRow("typed 'A'") << msg::character(u'A') << QStringList{"key 41 down", "key 41 up"};
        // Typing must not change which key a later 0x41 finds: it is still the one that reads 61.
        QTest::newRow("typed 'A', then key 'A'") << concat({msg::character(u'A'), msg::key(true, 0x41), msg::key(false, 0x41)})
                                                 << QStringList{"key 41 down", "key 41 up", "key 61 down", "key 61 up"};
        // Characters beyond Latin-1 have the keysym 0x1000000 plus the code point, so 0x4E2D
        // becomes 1004e2d. Latin-1 ones such as 0xE9 are their own keysym.
        QTest::newRow("typed 0x4E2D") << msg::character(0x4E2D) << QStringList{"key 1004e2d down", "key 1004e2d up"};
        QTest::newRow("typed 0xE9") << msg::character(0xE9) << QStringList{"key e9 down", "key e9 up"};
        // The halves arrive in separate messages and must be joined: 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600, giving one key and not two.
        QTest::newRow("typed pair U+1F600") << concat({msg::character(0xD83D), msg::character(0xDE00)})
                                            << QStringList{"key 101f600 down", "key 101f600 up"};
        QTest::newRow("typed lone low surrogate") << msg::character(0xDE00) << QStringList{};
        // Repeats 4E2D after another character, so a key that is remapped too early or left with
        // the wrong keysym shows up as a wrong entry.
        QTest::newRow("many characters in a row")
            << concat({msg::character(0x4E2D), msg::character(0x6587), msg::character(0x4E2D), msg::character(0x20AC)})
            << QStringList{"key 1004e2d down", "key 1004e2d up", "key 1006587 down", "key 1006587 up",
                           "key 1004e2d down", "key 1004e2d up", "key 10020ac down", "key 10020ac up"};
    }
    void keys()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, expected);
        QVERIFY(open());
        QVERIFY(send(bytes + kKeyMarker));
        QStringList events = mWindow->collectUntil(QStringLiteral("key ff1b up"));
        QVERIFY(events.size() >= 2);
        events.removeLast();
        events.removeLast();
        QCOMPARE(events, expected);
    }

    // Leaves the left button and key ffe1 down, then drops the channel, which has to release both
    // by itself. Collection stops at "release 1", so the key must come up before the button does.
    void heldKeysReleasedAtEnd()
    {
        QVERIFY(open());
        QVERIFY(send(concat({msg::mouseLE(0, 960, 540), msg::key(true, 0xFFE1), msg::character(0x4E2D)}) + kKeyMarker));
        const QStringList held = mWindow->collectUntil(QStringLiteral("key ff1b up"));
        QVERIFY(held.contains(QStringLiteral("key ffe1 down")));
        mChannel.reset(); // the receiver's releases never come
        const QStringList released = mWindow->collectUntil(QStringLiteral("release 1"));
        QVERIFY(released.contains(QStringLiteral("key ffe1 up")));
        QCOMPARE(released.last(), QStringLiteral("release 1 @683,384"));
    }

    void forwardingLeavesDesktopAlone()
    {
        QVERIFY(open());
        QVERIFY(send(msg::mouseLE(2, 960, 540) + kClickMarker));
        mWindow->collectUntil(QStringLiteral("release 2"));
        // Taken after the marker has come back, when the first move is known to be done.
        const QPoint before = mWindow->pointer();
        mChannel.reset();

        mServices.setService(QStringLiteral("Halvorne"), platform::ServiceManager::State::running);
        QUdpSocket service;
        // Bound before the channel opens, so a datagram sent straight away has a receiver.
        QVERIFY(service.bind(QHostAddress::LocalHost, 51060));
        QVERIFY(open());
        // Injected into the desktop, 100,100 would move the pointer to about 71,71, well away from
        // the 683,384 it was left at.
        const QByteArray move = msg::mouseLE(2, 100, 100);
        QVERIFY(send(move));
        QTRY_VERIFY_WITH_TIMEOUT(service.hasPendingDatagrams(), 10000);
        QByteArray datagram(int(service.pendingDatagramSize()), '\0');
        service.readDatagram(datagram.data(), datagram.size());
        QCOMPARE(datagram, move);
        // Read only after the datagram has arrived; checked earlier, the pointer might merely not
        // have moved yet.
        QCOMPARE(mWindow->pointer(), before);
    }

    // The mode needs all three at once: the program name, a window covering the full 1366 by 768,
    // and a cursor that is standard or hidden. Each row expecting false breaks just one of them;
    // the editing view is 700 high.
    void slideShowWindow_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("rect");
        QTest::addColumn<QString>("cursor");
        QTest::addColumn<bool>("slideShow");
        QTest::newRow("show, standard cursor") << "POWERPNT.EXE" << "0,0,1366,768" << "named" << true;
        QTest::newRow("show, hidden cursor") << "POWERPNT.EXE" << "0,0,1366,768" << "hidden" << true;
        QTest::newRow("show, drawing cursor") << "POWERPNT.EXE" << "0,0,1366,768" << "drawn" << false;
        QTest::newRow("editing view") << "POWERPNT.EXE" << "0,0,1366,700" << "named" << false;
        QTest::newRow("other program") << "slides" << "0,0,1366,768" << "named" << false;
    }
    void slideShowWindow()
    {
        QFETCH(QString, program);
        QFETCH(QString, rect);
        QFETCH(QString, cursor);
        QFETCH(bool, slideShow);
        const QString path = helperCopy(program);
        QVERIFY(!path.isEmpty());
        QProcess helper;
        helper.start(path, {QStringLiteral("--rect"), rect, QStringLiteral("--cursor"), cursor});
        QVERIFY(helper.waitForReadyRead(10000));
        // Reading this line also removes it from the output, so the key lines collected later
        // start with the first key.
        QCOMPARE(helper.readLine(), QByteArray("ready\n"));

        QVERIFY(open());
        // Previous slide by touch, then a marker key to know everything before it was handled.
        QVERIFY(send(msg::touch(6) + msg::key(true, 0xFF1B) + msg::key(false, 0xFF1B)));
        QByteArray keys;
        QElapsedTimer timer;
        timer.start();
        while (!keys.contains("key ff1b") && timer.elapsed() < 10000) {
            helper.waitForReadyRead(100);
            keys += helper.readAll();
        }
        // Stopped before the checks, since a failing one returns at once, and waited for so that
        // its window is gone before the next row.
        helper.kill();
        helper.waitForFinished();
        QVERIFY(keys.contains("key ff1b"));
        // Checks both ways: with the mode on, the first line must be key ff51; with it off, it
        // must not be.
        QCOMPARE(keys.startsWith("key ff51\n"), slideShow);
    }

    // The helper is gone but the root still names its window: every query of
    // that window fails with an X error, which must not end the program.
    void staleActiveWindow()
    {
        Display *display = mWindow->display();
        // A long, although a window id has 32 bits: Xlib takes format 32 property data as an array
        // of longs, even where a long has 64 bits.
        const long stale = 0x3fffff;
        XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False),
                        XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char *>(&stale), 1);
        // Requests are buffered in this connection, so without the sync the channel could look
        // before the property is set.
        XSync(display, False);
        mWindow->focus();
        QVERIFY(open());
        // The closing move and click prove that the channel still works after the touch messages.
        QVERIFY(send(concat({msg::touch(0, 960, 540), msg::touch(1, 960, 540), msg::mouse(3, 960, 540)}) + kClickMarker));
        QCOMPARE(mWindow->collectUntil(QStringLiteral("release 2")).last(), QStringLiteral("release 2 @683,384"));
        XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False));
        XSync(display, False);
    }
};

// No QGuiApplication is needed, as the window is made with Xlib alone.
QTEST_GUILESS_MAIN(TestXInjection)
#include "tst_xinjection.moc"
