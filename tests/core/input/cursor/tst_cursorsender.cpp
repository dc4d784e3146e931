// The cursor position sender on an X screen of 1366 x 768: what its datagrams
// carry for a pointer that xdotool moved, how often they come, silence while
// paused, and a blank cursor reported as none.
#include "core/input/desktop_mouse.h"
#include "platform/pointer.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>

#include <X11/Xlib.h>

namespace {

struct Datagram
{
    qint32 magic = 0, hasCursor = 0, x = 0, y = 0;
    bool tailIsZero = false;
};

Datagram parse(const QByteArray &d)
{
    auto field = [&d](int offset) {
        return qFromLittleEndian<qint32>(reinterpret_cast<const uchar *>(d.constData()) + offset);
    };
    Datagram out;
    if (d.size() != 32)
        return out;
    out.magic = field(0);
    out.hasCursor = field(4);
    out.x = field(8);
    out.y = field(12);
    out.tailIsZero = d.mid(16) == QByteArray(16, '\0');
    return out;
}

bool moveTo(int x, int y)
{
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QString::number(x), QString::number(y)}) == 0;
}

// A full-screen window whose cursor is blank, with the pointer inside it.
class BlankCursorWindow
{
public:
    BlankCursorWindow()
    {
        m_display = XOpenDisplay(nullptr);
        if (!m_display)
            return;
        const Window root = DefaultRootWindow(m_display);
        const int screen = DefaultScreen(m_display);
        m_window = XCreateSimpleWindow(m_display, root, 0, 0, DisplayWidth(m_display, screen),
                                       DisplayHeight(m_display, screen), 0, 0, 0);
        char none = 0;
        const Pixmap empty = XCreateBitmapFromData(m_display, m_window, &none, 1, 1);
        XColor black = {};
        m_cursor = XCreatePixmapCursor(m_display, empty, empty, &black, &black, 0, 0);
        XFreePixmap(m_display, empty);
        XDefineCursor(m_display, m_window, m_cursor);
        XMapRaised(m_display, m_window);
        XSync(m_display, False);
    }
    ~BlankCursorWindow()
    {
        if (!m_display)
            return;
        XDestroyWindow(m_display, m_window);
        XFreeCursor(m_display, m_cursor);
        XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }

private:
    Display *m_display = nullptr;
    Window m_window = 0;
    Cursor m_cursor = 0;
};

} // namespace

class TestCursorSender : public QObject
{
    Q_OBJECT

    QUdpSocket m_receiver;

    // The next datagram, or an empty one after 3 s.
    QByteArray next()
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 3000) {
            if (m_receiver.hasPendingDatagrams() || m_receiver.waitForReadyRead(50)) {
                QByteArray d(int(m_receiver.pendingDatagramSize()), '\0');
                m_receiver.readDatagram(d.data(), d.size());
                return d;
            }
        }
        return QByteArray();
    }
    void drain()
    {
        while (m_receiver.hasPendingDatagrams())
            next();
    }
    // Reads until a datagram matches, within 3 s.
    Datagram waitFor(const std::function<bool(const Datagram &)> &match)
    {
        QElapsedTimer timer;
        timer.start();
        Datagram d;
        while (timer.elapsed() < 3000) {
            const QByteArray bytes = next();
            if (bytes.isEmpty())
                break;
            d = parse(bytes);
            if (match(d))
                return d;
        }
        return d;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_receiver.bind(QHostAddress::LocalHost, desktop_mouse::kPort));
    }

    void init()
    {
        drain();
    }

    void pointerBackendFollowsTheMouse_data()
    {
        QTest::addColumn<QPoint>("at");
        QTest::newRow("top-left") << QPoint(0, 0);
        QTest::newRow("middle") << QPoint(683, 384);
        QTest::newRow("bottom-right") << QPoint(1365, 767);
    }
    void pointerBackendFollowsTheMouse()
    {
        QFETCH(QPoint, at);
        QVERIFY(moveTo(at.x(), at.y()));
        platform::Pointer::State state;
        QCOMPARE(QString(platform::toString(platform::pointer().state(&state))), QStringLiteral("ok"));
        QVERIFY(state.hasCursor);
        QCOMPARE(state.position, at);
    }

    // Bottom-right pixel to the reference space's far corner, with rounding.
    void mappedPosition_data()
    {
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<QPoint>("reference");
        QTest::newRow("bottom-right pixel") << QPoint(1365, 767) << QPoint(1919, 1079);
        QTest::newRow("origin") << QPoint(0, 0) << QPoint(0, 0);
        // 683 * 1920 / 1366 = 959.99..., 384 * 1080 / 768 = 540
        QTest::newRow("centre") << QPoint(683, 384) << QPoint(960, 540);
        // 1 * 1920 / 1366 = 1.41 rounds down, 1 * 1080 / 768 = 1.41 too
        QTest::newRow("one pixel in") << QPoint(1, 1) << QPoint(1, 1);
        // 2 * 1920 / 1366 = 2.81 rounds up
        QTest::newRow("two pixels in") << QPoint(2, 2) << QPoint(3, 3);
    }
    void mappedPosition()
    {
        QFETCH(QPoint, at);
        QFETCH(QPoint, reference);
        QVERIFY(moveTo(at.x(), at.y()));
        desktop_mouse sender(QStringLiteral("127.0.0.1"));
        sender.startSendMouse();
        const QByteArray first = next();
        sender.stopSendMouse();
        QCOMPARE(first.size(), 32);
        const Datagram d = parse(first);
        QCOMPARE(d.magic, 0x2929);
        QCOMPARE(d.hasCursor, 1);
        QCOMPARE(QPoint(d.x, d.y), reference);
        QVERIFY(d.tailIsZero);
    }

    // One datagram every 16 ms or a little more: about 60 a second, never
    // more than 62.5. Counted for 3 s from the receipt of the first; the slack
    // of 8 covers datagrams that queued while the reader was held up.
    void rate()
    {
        QVERIFY(moveTo(100, 100));
        desktop_mouse sender(QStringLiteral("127.0.0.1"));
        sender.startSendMouse();
        QVERIFY(!next().isEmpty());
        QElapsedTimer timer;
        timer.start();
        int count = 0;
        while (timer.elapsed() < 3000 && !next().isEmpty())
            ++count;
        const qint64 elapsed = timer.elapsed();
        sender.stopSendMouse();
        qInfo("%d datagrams in %lld ms", count, elapsed);
        QVERIFY2(count <= elapsed / 16 + 8, "faster than one datagram per 16 ms");
        QVERIFY2(count >= elapsed / 40, "far slower than 60 per second");
    }

    void pausedSendsNothing()
    {
        QVERIFY(moveTo(200, 200));
        desktop_mouse sender(QStringLiteral("127.0.0.1"));
        sender.startSendMouse();
        QVERIFY(!next().isEmpty());
        sender.pauseSendMouse(true);
        QVERIFY(sender.isPaused());
        // A datagram already on its way when the pause came may still arrive.
        QTest::qWait(50);
        drain();
        QVERIFY(moveTo(1365, 767));
        QVERIFY(!m_receiver.waitForReadyRead(500));
        QVERIFY(!m_receiver.hasPendingDatagrams());

        QElapsedTimer resumed;
        resumed.start();
        sender.pauseSendMouse(false);
        const Datagram d = parse(next());
        QVERIFY2(resumed.elapsed() < 1000, "sending did not resume at once");
        // The position read while paused was kept: the first datagram is already the new one.
        QCOMPARE(QPoint(d.x, d.y), QPoint(1919, 1079));
        sender.stopSendMouse();
    }

    // A blank cursor counts as none: flagged 0 with the last position seen.
    void blankCursorIsNone()
    {
        QVERIFY(moveTo(683, 384));
        desktop_mouse sender(QStringLiteral("127.0.0.1"));
        sender.startSendMouse();
        const Datagram seen = parse(next());
        QCOMPARE(QPoint(seen.x, seen.y), QPoint(960, 540));
        {
            BlankCursorWindow blank;
            QVERIFY(blank.ok());
            QVERIFY(moveTo(1365, 767));
            const Datagram without = waitFor([](const Datagram &d) { return d.hasCursor == 0; });
            QCOMPARE(without.hasCursor, 0);
            QCOMPARE(QPoint(without.x, without.y), QPoint(960, 540));
        }
        const Datagram back = waitFor([](const Datagram &d) { return d.hasCursor == 1; });
        QCOMPARE(QPoint(back.x, back.y), QPoint(1919, 1079));
        sender.stopSendMouse();
    }
};

QTEST_GUILESS_MAIN(TestCursorSender)
#include "tst_cursorsender.moc"
