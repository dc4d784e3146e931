// The input sender: the exact text of every message it builds from mouse, touch
// and key input on a 960 x 540 widget, the move throttle on the fake clock, and
// the messages reaching the simulated receiver's port 8121 in order.
#include "core/preview/desktop_eventhelper.h"
#include "platform/fake/fake_clock.h"

#include "receiverpeer.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QMouseEvent>
#include <QTouchEvent>
#include <QWidget>
#include <QtTest>

#include <memory>

namespace {

// The simulated receiver knows this port by a service name. The same name selects the service at
// start, filters its records and prefixes its settings.
const QString kPort8121 = QStringLiteral("keepalive");

// The left button is passed for moves and releases too, so the cases differ only in event type and
// widget-local position.
QMouseEvent mouse(QEvent::Type type, QPointF at)
{
    return QMouseEvent(type, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
}

struct Point
{
    // The contact number as the system gives it. It need not start at 0 and is not what ends up in
    // the message.
    int id;
    Qt::TouchPointState state;
    QPointF pos;
};

// One touch event of the given points, as the system reports them.
QTouchEvent *touchEvent(QEvent::Type type, const QList<Point> &points)
{
    // Created once and never deleted, because a touch event keeps only a pointer to its device and
    // every event built here shares this one.
    static QTouchDevice *device = [] {
        auto *d = new QTouchDevice;
        d->setType(QTouchDevice::TouchScreen);
        return d;
    }();
    QList<QTouchEvent::TouchPoint> list;
    Qt::TouchPointStates states;
    for (const Point &p : points) {
        QTouchEvent::TouchPoint tp(p.id);
        tp.setState(p.state);
        tp.setPos(p.pos);
        list << tp;
        // The event also carries the union of its points' states, so a handler may look at either
        // the event or the single points.
        states |= p.state;
    }
    // The caller owns the event; the tests put it straight into a unique_ptr.
    return new QTouchEvent(type, device, Qt::NoModifier, states, list);
}

// Returns the payloads of the requests recorded so far, oldest first. It reads the whole record
// list on each call, so it can be polled until the expected list appears.
QList<QByteArray> receivedEvents(ReceiverPeer &peer)
{
    QList<QByteArray> out;
    for (const QJsonValue &v : peer.records(kPort8121)) {
        const QJsonObject r = v.toObject();
        // Connects and closes are recorded in the same list and carry no message.
        if (r.value("kind").toString() != QLatin1String("request"))
            continue;
        out << QByteArray::fromHex(r.value("data").toObject().value("hex").toString().toLatin1());
    }
    return out;
}

using Gesture = QList<QPair<int, QList<Point>>>; // event type, points

} // namespace

// Needed before a Gesture can be a test data column, and it has to stand outside the anonymous
// namespace. The alias also hides the comma in QPair<int, ...>, which the macro would take for a
// second argument.
Q_DECLARE_METATYPE(Gesture)

class TestEventHelper : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    // First: the move throttle's stamp is process-wide and set by the first move.
    void moveThrottle();
    void mouseMessages_data();
    void mouseMessages();
    void touchMessages_data();
    void touchMessages();
    void keyMessages();
    void zeroSizeWidgetSendsNothing();
    void messagesReachTheReceiverInOrder();
    void receiverUnreachable_data();
    void receiverUnreachable();

private:
    // Never shown: the cases use it only for its size. As a member it is built along with the test
    // object, when the QApplication already exists.
    QWidget widget;
};

void TestEventHelper::initTestCase()
{
    // With this size both axes scale by 4/3 in the expected messages: the centre (480,270) becomes
    // {640,360} and (96,54) becomes {128,72}.
    widget.resize(960, 540);
}

void TestEventHelper::moveThrottle()
{
    // The start value is 16 ms before the 32-bit counter wraps, so the 20 ms step lands on 4. The
    // elapsed time still has to come out as 20, which works with an unsigned difference but not by
    // comparing the two stamps directly.
    platform::FakeClock clock(0xFFFFFFF0u); // across the wrap
    platform::ScopedBackend<platform::Clock> useClock(&clock);
    // The helper is not started in this test, so whatever it builds stays in pendingMessages() to
    // be inspected. Being declared last, it is also destroyed before the fake clock it uses.
    desktop_eventhelper helper(QStringLiteral("127.0.0.1"));

    // After the send at 20 ms, the next moves come 10, 15 and 16 ms later and only the last is
    // queued. A dropped move therefore does not restart the interval, and exactly 15 ms is still
    // too soon.
    struct Step { uint32_t advance; bool queued; };
    // The first move only starts the clock; then more than 15 ms must pass since the last one sent.
    const Step steps[] = {{0, false}, {20, true}, {10, false}, {5, false}, {1, true}, {15, false}, {1, true}};
    int expected = 0;
    for (const Step &step : steps) {
        clock.advance(step.advance);
        QMouseEvent e = mouse(QEvent::MouseMove, {96, 54});
        helper.writeMouseMoveMessage(&widget, &e);
        expected += step.queued;
        QCOMPARE(helper.pendingMessages().size(), expected);
    }
    for (const QByteArray &m : helper.pendingMessages())
        QCOMPARE(m, QByteArray("MIRRORTOUCHEVENT\r\n2\r\n{128,72}\r\n"));
    // Presses and releases are never held back.
    QMouseEvent press = mouse(QEvent::MouseButtonPress, {0, 0}), release = mouse(QEvent::MouseButtonRelease, {0, 0});
    // The clock has not advanced since the last queued move, so these two would be dropped if the
    // throttle applied to them.
    helper.writeMousePressMessage(&widget, &press);
    helper.writeMouseReleaseMessage(&widget, &release);
    QCOMPARE(helper.pendingMessages().size(), expected + 2);
}

void TestEventHelper::mouseMessages_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QPointF>("at");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("press at the centre") << int(QEvent::MouseButtonPress) << QPointF(480, 270)
                                         << QByteArray("MIRRORTOUCHEVENT\r\n0\r\n{640,360}\r\n");
    QTest::newRow("release at the top left") << int(QEvent::MouseButtonRelease) << QPointF(0, 0)
                                             << QByteArray("MIRRORTOUCHEVENT\r\n1\r\n{0,0}\r\n");
    // 959 * 4/3 is 1278.67 and 539 * 4/3 is 718.67; the fractions are cut off, not rounded.
    QTest::newRow("bottom right is truncated") << int(QEvent::MouseButtonPress) << QPointF(959, 539)
                                               << QByteArray("MIRRORTOUCHEVENT\r\n0\r\n{1278,718}\r\n");
    // 2.6 becomes 3 and then 4, while scaling first would give 3.47 and so 3. Likewise 1.4 becomes
    // 1, then 1.33, then 1.
    QTest::newRow("rounded to the nearest pixel first") << int(QEvent::MouseButtonRelease) << QPointF(2.6, 1.4)
                                                        << QByteArray("MIRRORTOUCHEVENT\r\n1\r\n{4,1}\r\n");
    // Positions are not clamped: -30 gives -40 and 600 gives 800, although the widget's bottom
    // edge maps to 720.
    QTest::newRow("outside the widget") << int(QEvent::MouseButtonRelease) << QPointF(-30, 600)
                                        << QByteArray("MIRRORTOUCHEVENT\r\n1\r\n{-40,800}\r\n");
}

void TestEventHelper::mouseMessages()
{
    QFETCH(int, type);
    QFETCH(QPointF, at);
    QFETCH(QByteArray, message);
    desktop_eventhelper helper(QStringLiteral("127.0.0.1"));
    QMouseEvent e = mouse(QEvent::Type(type), at);
    if (type == QEvent::MouseButtonPress)
        helper.writeMousePressMessage(&widget, &e);
    else
        helper.writeMouseReleaseMessage(&widget, &e);
    QCOMPARE(helper.pendingMessages(), QList<QByteArray>{message});
}

void TestEventHelper::touchMessages_data()
{
    QTest::addColumn<Gesture>("gesture");
    QTest::addColumn<QList<QByteArray>>("messages");
    // Short names keep the gesture tables readable. In the expected texts a touch point is written
    // "={x,y}", while a mouse position has no '='.
    const auto B = int(QEvent::TouchBegin), U = int(QEvent::TouchUpdate), E = int(QEvent::TouchEnd);
    const auto P = Qt::TouchPointPressed, M = Qt::TouchPointMoved, S = Qt::TouchPointStationary,
               R = Qt::TouchPointReleased;

    QTest::newRow("one finger: down, move, up")
        << Gesture{{B, {{0, P, {480, 270}}}}, {U, {{0, M, {96, 54}}}}, {E, {{0, R, {96, 54}}}}}
        << QList<QByteArray>{"MIRRORTOUCHEVENT\r\n0\r\n={640,360}\r\n", "MIRRORTOUCHEVENT\r\n2\r\n={128,72}\r\n",
                             "MIRRORTOUCHEVENT\r\n1\r\n={128,72}\r\n"};
    // One update yields one message, and a lift takes precedence over a move in the same update.
    // The lifted finger's position is still listed that time and gone from the next message. 481.5
    // gives 642, where cutting it to 481 first would give 641.
    QTest::newRow("two fingers: first lifts while second moves, then second lifts")
        << Gesture{{B, {{0, P, {96, 54}}}},
                   {U, {{0, S, {96, 54}}, {1, P, {480, 270}}}},
                   {U, {{0, R, {96, 54}}, {1, M, {481.5, 270}}}},
                   {E, {{1, R, {864, 486}}}}}
        << QList<QByteArray>{"MIRRORTOUCHEVENT\r\n0\r\n={128,72}\r\n",
                             "MIRRORTOUCHEVENT\r\n261\r\n={128,72}={640,360}\r\n",
                             "MIRRORTOUCHEVENT\r\n6\r\n={128,72}={642,360}\r\n",
                             "MIRRORTOUCHEVENT\r\n1\r\n={1152,648}\r\n"};
    // Two fingers landing together give a single 261, with no 0 before it. Lifting the second
    // while the first stays gives 262, against 6 in the row above where the first lifts.
    QTest::newRow("second finger lifts first")
        << Gesture{{B, {{0, P, {96, 54}}, {1, P, {192, 108}}}},
                   {U, {{0, M, {96, 54}}, {1, R, {192, 108}}}},
                   {E, {{0, R, {96, 54}}}}}
        << QList<QByteArray>{"MIRRORTOUCHEVENT\r\n261\r\n={128,72}={256,144}\r\n",
                             "MIRRORTOUCHEVENT\r\n262\r\n={128,72}={256,144}\r\n",
                             "MIRRORTOUCHEVENT\r\n1\r\n={128,72}\r\n"};
    // The X server numbers contacts as it likes; the receiver expects 0 and 1.
    QTest::newRow("system ids renumbered in order of appearance")
        << Gesture{{B, {{17, P, {96, 54}}}},
                   {U, {{17, S, {96, 54}}, {23, P, {480, 270}}}},
                   {U, {{17, M, {192, 108}}, {23, S, {480, 270}}}},
                   {E, {{17, R, {192, 108}}, {23, R, {480, 270}}}}}
        << QList<QByteArray>{"MIRRORTOUCHEVENT\r\n0\r\n={128,72}\r\n",
                             "MIRRORTOUCHEVENT\r\n261\r\n={128,72}={640,360}\r\n",
                             "MIRRORTOUCHEVENT\r\n2\r\n={256,144}={640,360}\r\n",
                             "MIRRORTOUCHEVENT\r\n262\r\n={256,144}={640,360}\r\n"};
    // The second step reports only the ignored finger, so it must not produce a message at all.
    QTest::newRow("a third finger is ignored")
        << Gesture{{B, {{5, P, {96, 54}}, {6, P, {192, 108}}, {7, P, {480, 270}}}},
                   {U, {{7, M, {480, 270}}}}}
        << QList<QByteArray>{"MIRRORTOUCHEVENT\r\n261\r\n={128,72}={256,144}\r\n"};
    // The numbering is forgotten when the gesture ends. If contact 40 still held number 0, contact
    // 41 would be taken for a second finger.
    QTest::newRow("a new gesture starts again from 0")
        << Gesture{{B, {{40, P, {96, 54}}}}, {E, {{40, R, {96, 54}}}}, {B, {{41, P, {480, 270}}}}}
        << QList<QByteArray>{"MIRRORTOUCHEVENT\r\n0\r\n={128,72}\r\n", "MIRRORTOUCHEVENT\r\n1\r\n={128,72}\r\n",
                             "MIRRORTOUCHEVENT\r\n0\r\n={640,360}\r\n"};
}

void TestEventHelper::touchMessages()
{
    QFETCH(Gesture, gesture);
    QFETCH(QList<QByteArray>, messages);
    // One helper takes all steps of a row, because it carries the contact numbering from one event
    // to the next.
    desktop_eventhelper helper(QStringLiteral("127.0.0.1"));
    for (const auto &step : gesture) {
        std::unique_ptr<QTouchEvent> e(touchEvent(QEvent::Type(step.first), step.second));
        helper.writeTouchEvent(&widget, e.get());
    }
    QCOMPARE(helper.pendingMessages(), messages);
}

void TestEventHelper::keyMessages()
{
    desktop_eventhelper helper(QStringLiteral("127.0.0.1"));
    helper.writeKeyMessage(4);
    helper.writeKeyMessage(3);
    QCOMPARE(helper.pendingMessages(), (QList<QByteArray>{"KEYEVENT\r\n4\r\n", "KEYEVENT\r\n3\r\n"}));
    // Not a touch event: nothing.
    QEvent other(QEvent::MouseButtonPress);
    // This is a plain QEvent, so the type has to be checked before any cast; treating it as a
    // QTouchEvent would read past the object.
    helper.writeTouchEvent(&widget, &other);
    QCOMPARE(helper.pendingMessages().size(), 2);
}

void TestEventHelper::zeroSizeWidgetSendsNothing()
{
    // A widget without width or height has no scale to the receiver's coordinates, so both the
    // mouse and the touch path must queue nothing.
    QWidget empty;
    empty.resize(0, 0);
    desktop_eventhelper helper(QStringLiteral("127.0.0.1"));
    QMouseEvent press = mouse(QEvent::MouseButtonPress, {0, 0});
    helper.writeMousePressMessage(&empty, &press);
    std::unique_ptr<QTouchEvent> touch(touchEvent(QEvent::TouchBegin, {{0, Qt::TouchPointPressed, {0, 0}}}));
    helper.writeTouchEvent(&empty, touch.get());
    QCOMPARE(helper.pendingMessages().size(), 0);
}

void TestEventHelper::messagesReachTheReceiverInOrder()
{
    ReceiverPeer peer;
    QVERIFY(peer.start({QStringLiteral("--services"), kPort8121}));
    desktop_eventhelper helper(peer.address());
    // Queued before the connection is up: sent once it is.
    QMouseEvent press = mouse(QEvent::MouseButtonPress, {480, 270});
    // Two messages are queued before start() and three after it, so the order has to hold across
    // the moment the connection comes up.
    helper.writeMousePressMessage(&widget, &press);
    helper.writeKeyMessage(4);
    helper.start();
    // System id 3 is the first contact seen, so it is sent as a first finger going down, with code
    // 0.
    std::unique_ptr<QTouchEvent> touch(touchEvent(QEvent::TouchBegin, {{3, Qt::TouchPointPressed, {96, 54}}}));
    helper.writeTouchEvent(&widget, touch.get());
    QMouseEvent release = mouse(QEvent::MouseButtonRelease, {0, 0});
    helper.writeMouseReleaseMessage(&widget, &release);
    helper.writeKeyMessage(3);

    const QList<QByteArray> expected{"MIRRORTOUCHEVENT\r\n0\r\n{640,360}\r\n", "KEYEVENT\r\n4\r\n",
                                     "MIRRORTOUCHEVENT\r\n0\r\n={128,72}\r\n",
                                     "MIRRORTOUCHEVENT\r\n1\r\n{0,0}\r\n", "KEYEVENT\r\n3\r\n"};
    // The whole list is compared, so a message that is missing, doubled, merged with its neighbour
    // or out of order keeps this from passing.
    QTRY_COMPARE_WITH_TIMEOUT(receivedEvents(peer), expected, 10000);
    QCOMPARE(helper.pendingMessages().size(), 0);
    // One connection of its own, nothing but the messages on it.
    QCOMPARE(peer.waitForRecords(kPort8121, QStringLiteral("connect"), 1, 1000).size(), 1);
    helper.stop();
    // Waiting for the close first means the records checked next cover the connection's whole
    // life.
    QVERIFY(!peer.waitForRecords(kPort8121, QStringLiteral("closed"), 1, 5000).isEmpty());
    for (const QJsonValue &v : peer.records(kPort8121))
        QVERIFY(v.toObject().value("kind").toString() != QLatin1String("data"));

    // After the loop ended nothing more is sent.
    helper.writeKeyMessage(4);
    // Nothing signals that a message was not sent, so a wrong one is given time to arrive before
    // counting.
    QTest::qWait(300);
    QCOMPARE(receivedEvents(peer).size(), expected.size());
}

void TestEventHelper::receiverUnreachable_data()
{
    QTest::addColumn<QStringList>("peerArgs");
    // Empty arguments tell the test to stop the service itself, which makes the port refuse. The
    // other row leaves it running but stalls the accept.
    QTest::newRow("refused") << QStringList();
    QTest::newRow("connect never completes")
        << QStringList{QStringLiteral("--set"), QStringLiteral("keepalive.accept=stall")};
}

void TestEventHelper::receiverUnreachable()
{
    QFETCH(QStringList, peerArgs);
    ReceiverPeer peer;
    QVERIFY(peer.start(QStringList{QStringLiteral("--services"), kPort8121} + peerArgs));
    // Stopped only after a successful start, so the peer still has an address to connect to.
    if (peerArgs.isEmpty())
        QVERIFY(peer.stopService(kPort8121));
    desktop_eventhelper helper(peer.address());
    helper.writeKeyMessage(4);
    helper.start();
    // The loop gives up by itself (3000 ms at most for the connect) and drops what was queued.
    QTRY_VERIFY_WITH_TIMEOUT(!helper.isRunning(), 8000);
    QCOMPARE(helper.pendingMessages().size(), 0);
    // The loop has already ended by itself here; stop() must still return.
    helper.stop();
    QCOMPARE(receivedEvents(peer).size(), 0);
}

// Unlike the guiless tests, this one needs a QApplication, because it creates widgets.
QTEST_MAIN(TestEventHelper)
#include "tst_eventhelper.moc"
