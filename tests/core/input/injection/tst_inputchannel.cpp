// The input channel against the simulated receiver's port 52020, with the
// desktop, the touch device and the service manager faked: the message
// tables for mouse and keys, whole messages only, forwarding to the
// companion service, the two-finger touch machine and the slide show mode.
#include "core/input/desktop_mouse.h"
#include "core/input/pointercontrl.h"
#include "inputmessages.h"
#include "platform/fake/fake_input.h"
#include "platform/fake/fake_pointer.h"
#include "platform/fake/fake_screen.h"
#include "platform/fake/fake_servicemanager.h"
#include "platform/fake/fake_touch.h"
#include "platform/fake/fake_windowinfo.h"
#include "platform/linux/uinput_touch.h"
#include "procmemory.h"
#include "receiverpeer.h"

#include <QUdpSocket>
#include <QtTest>

#include <linux/input.h>
#include <memory>

using platform::FakeInput;
using platform::Input;
using platform::Touch;

// Makes the fake desktop usable as a QVariant, which QTest needs for the "desktop" column of
// slideShowDetection. The macro specialises a Qt template, so it stands at global scope and ahead
// of the first addColumn or QFETCH of this type.
Q_DECLARE_METATYPE(platform::FakeWindowInfo::Desktop)

namespace {

// U+FFFE is a Unicode noncharacter, so it cannot be confused with a character that a test row
// sends on purpose. exchange() relies on that to tell the end of its own bytes from their effects.
constexpr char16_t kMarker = 0xFFFE;

// Turns one recorded injection into a line of text, so that tables can state expectations as
// strings and a failed comparison is readable. Numbers after the @ are the injected absolute
// coordinates, followed by the signed wheel amount.
QString describe(const FakeInput::Call &call)
{
    switch (call.kind) {
    case FakeInput::Call::mouse: {
        // The table's order fixes the order of the words, whatever order the flags were combined
        // in: a call with Absolute, MouseMove and LeftDown reads "abs move left-down". Expected
        // strings must follow the same order.
        static const struct
        {
            unsigned flag;
            const char *name;
        } names[] = {{Input::Absolute, "abs"},        {Input::MouseMove, "move"},   {Input::LeftDown, "left-down"},
                     {Input::LeftUp, "left-up"},      {Input::RightDown, "right-down"}, {Input::RightUp, "right-up"},
                     {Input::MiddleDown, "middle-down"}, {Input::MiddleUp, "middle-up"}, {Input::Wheel, "wheel"}};
        QStringList parts;
        for (const auto &n : names)
            if (call.flags & n.flag)
                parts << QString::fromLatin1(n.name);
        return QStringLiteral("%1 @%2,%3 %4").arg(parts.join(QLatin1Char(' '))).arg(call.x).arg(call.y).arg(call.wheel);
    }
    case FakeInput::Call::key:
        // The virtual key is printed as at least two lower-case hex digits, so a left arrow press
        // reads "key 25 ext down". "ext" appears between code and direction just when the extended
        // flag is set.
        return QStringLiteral("key %1%2 %3")
            .arg(call.virtualKey, 2, 16, QLatin1Char('0'))
            .arg(call.extended ? QStringLiteral(" ext") : QString())
            .arg(call.up ? QStringLiteral("up") : QStringLiteral("down"));
    case FakeInput::Call::unicode:
        // The unit goes in as an int so that arg() formats it as a number: 0x4E2D becomes "4e2d"
        // rather than the character itself.
        return QStringLiteral("unicode %1 %2").arg(int(call.unit), 4, 16, QLatin1Char('0')).arg(call.up ? "up" : "down");
    }
    return QString();
}

// One frame becomes one string, its contacts joined by " | ", so a list of frames shows which
// contacts were injected together. Each contact reads as id, state and pixel position.
QString describe(const QVector<Touch::Contact> &frame)
{
    QStringList parts;
    for (const Touch::Contact &c : frame) {
        // The flags are compared as a whole, not bit by bit. A value other than these three shows
        // up as "?" and fails the comparison.
        const char *flags = c.flags == Touch::kDown ? "down" : c.flags == Touch::kUpdate ? "update" : c.flags == Touch::kUp ? "up" : "?";
        parts << QStringLiteral("%1 %2 %3,%4").arg(c.id).arg(flags).arg(c.location.x()).arg(c.location.y());
    }
    return parts.join(QStringLiteral(" | "));
}

// Joins messages so that they leave the receiver in a single write. The channel then has to find
// the boundaries between them itself.
QByteArray concat(const QList<QByteArray> &messages)
{
    QByteArray all;
    for (const QByteArray &m : messages)
        all += m;
    return all;
}

} // namespace

// Drives a real pointercontrl over a connection from the simulated receiver and reads the effects
// from fakes. The fakes and the receiver process are shared by all tests, while each test opens
// its own channel, so init() resets the shared state and cleanup() ends the channel.
class TestInputChannel : public QObject
{
    Q_OBJECT

private:
    FakeInput mInput;
    platform::FakeTouch mTouch;
    platform::FakeWindowInfo mWindows;
    platform::FakeServiceManager mServices;
    // Each ScopedBackend holds a pointer to a fake declared above it. Members are destroyed in
    // reverse order, so the channel goes first, then the receiver, then these, and the fakes last;
    // moving a declaration changes that.
    platform::ScopedBackend<platform::Input> mUseInput{&mInput};
    platform::ScopedBackend<platform::Touch> mUseTouch{&mTouch};
    platform::ScopedBackend<platform::WindowInfo> mUseWindows{&mWindows};
    platform::ScopedBackend<platform::ServiceManager> mUseServices{&mServices};
    ReceiverPeer mPeer;
    std::unique_ptr<pointercontrl> mChannel;
    // Counts the channels created over the whole run. The receiver's records accumulate across
    // tests, so a new connection is recognised by the total reaching this number, not by the
    // presence of a "connected" record.
    int mConnections = 0;

    // A desktop that meets every condition of the slide show mode on the 1366 x 768 screen set in
    // init(). The detection rows each change something in this copy to see which condition
    // decides.
    static platform::FakeWindowInfo::Desktop slideShow()
    {
        platform::FakeWindowInfo::Desktop d;
        d.window = 42;
        d.processName = QStringLiteral("POWERPNT.EXE");
        d.rect = QRect(0, 0, 1366, 768);
        d.cursor.handle = true;
        d.cursor.showing = true;
        // This matters while the cursor is showing: a visible cursor with fromModule false turns
        // the mode off, whereas a hidden one with the same value leaves it on, as the detection
        // rows show.
        d.cursor.fromModule = true;
        return d;
    }

    // Starts a channel and waits up to 10 s for the receiver to record the connection, so that a
    // following send() has somewhere to go. Conditions the channel should find at its start, such
    // as a running service or absent touch device, must be set before this call.
    bool open()
    {
        mChannel = std::make_unique<pointercontrl>(mPeer.address());
        ++mConnections;
        return mPeer.waitForRecords(QStringLiteral("input"), QStringLiteral("connected"), mConnections, 10000).size() >=
               mConnections;
    }

    // Has the receiver write the bytes to the connected channel. Hex carries arbitrary bytes
    // through the JSON call, and a reply without a "sent" number counts as 0, so a failed call
    // yields false for any non-empty input.
    bool send(const QByteArray &bytes)
    {
        return mPeer.call(QStringLiteral("input"), QStringLiteral("send"), {{QStringLiteral("hex"), QString::fromLatin1(bytes.toHex())}})
                   .toObject()
                   .value(QStringLiteral("sent"))
                   .toInt() == bytes.size();
    }

    // Sends the bytes and a marker character, waits for the marker and
    // returns every injection before it.
    QStringList exchange(const QByteArray &bytes)
    {
        // Both records are emptied before sending, so what is found afterwards belongs to this
        // exchange alone. Touch frames are not part of the return value; frames() reads them after
        // this returns.
        mInput.clear();
        mTouch.clear();
        // The marker travels behind the bytes on the same stream, and messages take effect in
        // order. Once it has been injected, everything before it has been handled, which also
        // proves that a message had no effect without a fixed wait. It cannot serve while messages
        // are forwarded, since nothing is injected then.
        if (!send(bytes + msg::character(kMarker)))
            return {QStringLiteral("send failed")};
        QStringList out;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            // calls() gives the whole record again on each pass, so the list is rebuilt; appending
            // to the old one would duplicate entries.
            out.clear();
            for (const FakeInput::Call &call : mInput.calls()) {
                if (call.kind == FakeInput::Call::unicode && call.unit == kMarker) {
                    // The marker's down half is skipped and its up half ends the wait. Returning
                    // at the down half could let the up half land after the next exchange has
                    // cleared the record, and that exchange would then end too early.
                    if (call.up)
                        return out;
                    continue;
                }
                out << describe(call);
            }
            QTest::qWait(10);
        }
        // A text instead of an empty list: rows that expect no injection would otherwise pass when
        // the channel had stalled.
        return {QStringLiteral("marker never arrived")};
    }

    // The frames recorded since the last exchange began, oldest first. Keys and frames come from
    // separate fakes, so their order relative to each other is not visible here.
    QStringList frames() const
    {
        QStringList out;
        for (const auto &frame : mTouch.frames())
            out << describe(frame);
        return out;
    }

private slots:
    void initTestCase()
    {
        // One receiver process serves the whole run, with its input service alone. Connection
        // counts and scripts set on it therefore outlive a single test.
        QVERIFY(mPeer.start({QStringLiteral("--services"), QStringLiteral("input")}));
    }

    // Runs before every data row as well as every plain test, and undoes what others change: an
    // empty screen, a missing touch device, a slide show desktop, a running companion service.
    void init()
    {
        mInput.setScreen(QRect(0, 0, 1366, 768));
        mInput.clear();
        mTouch.setAvailable(true);
        mTouch.clear();
        mWindows.setDesktop(platform::FakeWindowInfo::Desktop());
        // With this service stopped the channel injects messages itself; with it running they go
        // out as datagrams and the fakes stay empty. Most tests here depend on the first case.
        mServices.setService(QStringLiteral("Halvorne"), platform::ServiceManager::State::stopped);
    }

    // QTest calls this after a failed check too, where the test function has returned early, so no
    // channel is left connected when the next row starts.
    void cleanup() { mChannel.reset(); }

    // The labels tell the two mouse formats apart: "6" rows come from msg::mouseLE, "5" rows from
    // msg::mouse. Their action numbers disagree: 0 is left down in the first but move and left up
    // in the second. Absolute values follow from the pixel: 711 * 65535 / 1365 = 34135.8, cut to
    // 34135, and 356 * 65535 / 767 = 30417.8, cut to 30417; row 355 gives 30332.
    void messages_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("expected");
        // 1366 x 768: reference (1000, 500) is pixel (711, 356) rounded, (711, 355) truncated.
        QTest::newRow("6: left down") << msg::mouseLE(0, 1000, 500) << QStringList{"abs move left-down @34135,30417 0"};
        QTest::newRow("6: left up") << msg::mouseLE(1, 1000, 500) << QStringList{"abs move left-up @34135,30417 0"};
        QTest::newRow("6: move") << msg::mouseLE(2, 1000, 500) << QStringList{"abs move @34135,30417 0"};
        // Action 3 turns the wheel value's sign around, so 120 arrives as -120, while action 16
        // below passes the same 120 through unchanged.
        QTest::newRow("6: wheel back") << msg::mouseLE(3, 1000, 500, 120) << QStringList{"abs move wheel @34135,30417 -120"};
        QTest::newRow("6: right down") << msg::mouseLE(4, 1000, 500) << QStringList{"abs move right-down @34135,30417 0"};
        QTest::newRow("6: right up") << msg::mouseLE(8, 1000, 500) << QStringList{"abs move right-up @34135,30417 0"};
        QTest::newRow("6: wheel 78 00") << msg::mouseLE(16, 1000, 500, 120) << QStringList{"abs move wheel @34135,30417 120"};
        // Action 5 is a left click in the other format. Here it must do nothing, so the two action
        // tables cannot be merged.
        QTest::newRow("6: unknown action") << msg::mouseLE(5, 1000, 500) << QStringList{};
        QTest::newRow("5: move + left up") << msg::mouse(0, 1000, 500) << QStringList{"abs move left-up @34135,30332 0"};
        // The button goes down at the given position without a move flag, unlike the left down of
        // the "6" format.
        QTest::newRow("5: left down") << msg::mouse(1, 1000, 500) << QStringList{"abs left-down @34135,30332 0"};
        // A click is one message and one injected call that carries both the down and the up flag,
        // not two calls.
        QTest::newRow("5: middle click") << msg::mouse(2, 1000, 500) << QStringList{"abs middle-down middle-up @34135,30332 0"};
        QTest::newRow("5: move") << msg::mouse(3, 1000, 500) << QStringList{"abs move @34135,30332 0"};
        QTest::newRow("5: right click") << msg::mouse(4, 1000, 500) << QStringList{"abs right-down right-up @34135,30332 0"};
        QTest::newRow("5: left click") << msg::mouse(5, 1000, 500) << QStringList{"abs left-down left-up @34135,30332 0"};
        // In this format a wheel value of 3 is scaled to 75, and the sign comes from the action: 8
        // is positive, 16 negative.
        QTest::newRow("5: wheel 00 03") << msg::mouse(8, 1000, 500, 3) << QStringList{"abs wheel @34135,30332 75"};
        QTest::newRow("5: wheel down") << msg::mouse(16, 1000, 500, 3) << QStringList{"abs wheel @34135,30332 -75"};
        // Reference 1919 * 1366 / 1920 = 1365.3 is cut to pixel 1365, and 1079 * 768 / 1080 =
        // 767.3 to 767. The last pixel must map to exactly 65535 on both axes.
        QTest::newRow("5: bottom-right pixel") << msg::mouse(3, 1919, 1079) << QStringList{"abs move @65535,65535 0"};
        QTest::newRow("5: unknown action") << msg::mouse(6, 1000, 500) << QStringList{};
        // Positions far outside the receiver's 1920 x 1080 stay on the screen's edge.
        QTest::newRow("6: far outside") << msg::mouseLE(2, 65535, 65535) << QStringList{"abs move @65535,65535 0"};
        QTest::newRow("5: far outside") << msg::mouse(3, 65535, 65535) << QStringList{"abs move @65535,65535 0"};
        // Messages of an unknown kind are skipped at their full length. If they were not, the
        // marker behind them would be read out of step and exchange() would time out.
        QTest::newRow("unknown kinds") << concat({msg::make(1, 0, 1, 1, 0), msg::make(7, 3, 1, 1, 0), msg::make(0xFF, 0, 0, 0, 0)})
                                       << QStringList{};
        // The keysym for the left arrow becomes virtual key 25 with the extended flag. The
        // keypad's left key below gives the same code without it, and that flag is all that tells
        // the two apart.
        QTest::newRow("left arrow down, up") << concat({msg::key(true, 0xFF51), msg::key(false, 0xFF51)})
                                             << QStringList{"key 25 ext down", "key 25 ext up"};
        QTest::newRow("'A': its key, no shift") << msg::key(true, 0x41) << QStringList{"key 41 down"};
        QTest::newRow("keypad left") << msg::key(true, 0xFF96) << QStringList{"key 25 down"};
        QTest::newRow("right alt") << msg::key(false, 0xFFEA) << QStringList{"key a5 ext up"};
        // Both keysyms share virtual key 0d; the keypad's Enter is the one marked extended, the
        // reverse of the arrow keys.
        QTest::newRow("return, keypad enter") << concat({msg::key(true, 0xFF0D), msg::key(true, 0xFF8D)})
                                              << QStringList{"key 0d down", "key 0d ext down"};
        QTest::newRow("F24") << msg::key(true, 0xFFD5) << QStringList{"key 87 down"};
        QTest::newRow("character without a key") << msg::key(true, 0xE9) << QStringList{};
        // 0x1004E2D is the X keysym form of character U+4E2D. As a key message it is dropped; the
        // same character is typed when it comes as a character message, as in the next row.
        QTest::newRow("keysyms outside the table") << concat({msg::key(true, 0x7F), msg::key(true, 0x1004E2D), msg::key(true, 0xFF00)})
                                                   << QStringList{};
        QTest::newRow("character 0x4E2D") << msg::character(0x4E2D) << QStringList{"unicode 4e2d down", "unicode 4e2d up"};
    }
    void messages()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, expected);
        QVERIFY(open());
        QCOMPARE(exchange(bytes), expected);
    }

    // TCP may split a message anywhere, so the channel must act on complete messages and keep the
    // remainder for the next read.
    void wholeMessagesOnly()
    {
        QVERIFY(open());
        const QByteArray first = msg::mouseLE(2, 1000, 500);
        const QByteArray second = msg::mouse(3, 1000, 500);
        QVERIFY(send(first + second.left(4)));
        // This polls the record rather than using exchange(), because a marker sent now would be
        // taken for the missing part of the cut message.
        QTRY_COMPARE(mInput.calls().size(), 1);
        QCOMPARE(describe(mInput.calls().first()), QStringLiteral("abs move @34135,30417 0"));
        // The four bytes kept wait for the rest of their message.
        QCOMPARE(exchange(second.mid(4)), QStringList{"abs move @34135,30332 0"});
    }

    // The receiver's script is sent as soon as a channel connects, which checks that messages
    // arriving right after the connection are handled.
    void scriptOnConnectAndClose()
    {
        const QByteArray move = msg::mouseLE(2, 1000, 500);
        QVERIFY(mPeer.set(QStringLiteral("input"), QStringLiteral("script"),
                          QJsonArray{QString::fromLatin1(move.toHex()), QString::fromLatin1(msg::character(kMarker).toHex())}));
        const bool opened = open();
        // The script is cleared before the result of open() is checked. A failed check leaves the
        // function, and later connections would otherwise receive these messages too.
        mPeer.set(QStringLiteral("input"), QStringLiteral("script"), QJsonArray());
        QVERIFY(opened);
        // Three calls: one for the move, then the marker's down and up.
        QTRY_COMPARE(mInput.calls().size(), 3);
        QCOMPARE(describe(mInput.calls().first()), QStringLiteral("abs move @34135,30417 0"));
        // A receiver that goes away is not retried; the channel ends normally later.
        const int closed = mPeer.waitForRecords(QStringLiteral("input"), QStringLiteral("closed"), 0, 0).size();
        mPeer.call(QStringLiteral("input"), QStringLiteral("close"));
        QCOMPARE(mPeer.waitForRecords(QStringLiteral("input"), QStringLiteral("closed"), closed + 1, 10000).size(),
                 closed + 1);
        QVERIFY(mChannel->isRunning());
        mChannel.reset();
    }

    // Once the stream it belongs to is asked to stop, what the receiver still sends
    // is neither injected nor read ahead, however much it sends.
    void streamStopHaltsTheInput()
    {
        std::atomic<int> streamStop{0};
        // Built directly because open() passes no stop flag. The connection still has to be
        // counted, or the next open() would be satisfied by this one's record.
        mChannel = std::make_unique<pointercontrl>(mPeer.address(), &streamStop);
        ++mConnections;
        QCOMPARE(mPeer.waitForRecords(QStringLiteral("input"), QStringLiteral("connected"), mConnections, 10000).size(),
                 mConnections);
        // Shows that the channel injects while the flag is 0, so that the silence afterwards can
        // be put down to the stop.
        QCOMPARE(exchange(msg::mouseLE(2, 1000, 500)), QStringList{"abs move @34135,30417 0"});

        streamStop.store(1);
        mInput.clear();
        const qint64 before = procmemory::heldKiB();
        // 256 << 20 bytes is 256 MiB, far above the 8 MiB of growth allowed below, so a channel
        // that kept reading into memory would stand out clearly.
        const qint64 flood = qint64(256) << 20;
        mPeer.call(QStringLiteral("input"), QStringLiteral("flood"),
                   {{QStringLiteral("hex"), QString::fromLatin1(msg::mouseLE(2, 10, 10).toHex())},
                    {QStringLiteral("bytes"), flood}});
        // A halted channel injects no marker, so there is no event to wait for and a fixed time
        // has to do.
        QTest::qWait(1500);
        const qint64 grown = procmemory::heldKiB() - before;
        qInfo("held %lld KiB more after 1.5 s of a halted flood", grown);
        QVERIFY(mInput.calls().isEmpty());
        // Only the kernel's buffers and the channel's own bound (64 KiB) are ahead of the
        // receiver: it is still waiting to write the rest. What the program holds is
        // counted, not its resident size, which a sanitized build fills with freed memory
        // it keeps back.
        QVERIFY2(grown < 8 * 1024, qPrintable(QStringLiteral("%1 KiB more held while halted").arg(grown)));
        QVERIFY(mPeer.waitForRecords(QStringLiteral("input"), QStringLiteral("flooded"), 1, 0).isEmpty());
    }

    // An empty screen rectangle leaves nothing to map a position to. Neither mouse format may
    // inject anything, yet the stream goes on, since the marker still gets through.
    void noDesktop()
    {
        mInput.setScreen(QRect());
        QVERIFY(open());
        QCOMPARE(exchange(concat({msg::mouse(3, 10, 10), msg::mouseLE(2, 10, 10)})), QStringList{});
    }

    // While the companion service runs, each message goes unchanged to both local ports as one
    // datagram, whatever pieces the stream came in, and nothing is injected here. Hence the bare
    // send() calls instead of exchange().
    void forwardsToCompanionService()
    {
        mServices.setService(QStringLiteral("Halvorne"), platform::ServiceManager::State::running);
        QUdpSocket ports[2];
        // Both ports are bound before the channel connects, because UDP drops a datagram that
        // finds no listener.
        QVERIFY(ports[0].bind(QHostAddress::LocalHost, 51060));
        QVERIFY(ports[1].bind(QHostAddress::LocalHost, 51050));
        QVERIFY(open());
        const QList<QByteArray> sent{msg::mouseLE(0, 1000, 500), msg::key(true, 0xFF51), msg::touch(0, 5, 5)};
        QVERIFY(send(sent[0] + sent[1])); // two messages in one piece
        QVERIFY(send(sent[2]));
        for (QUdpSocket &port : ports) {
            QList<QByteArray> got;
            QElapsedTimer timer;
            timer.start();
            while (got.size() < sent.size() && timer.elapsed() < 10000) {
                if (!port.hasPendingDatagrams() && !port.waitForReadyRead(100))
                    continue;
                // One wake-up can stand for several queued datagrams, so the queue is emptied
                // before waiting again.
                while (port.hasPendingDatagrams()) {
                    QByteArray datagram(int(port.pendingDatagramSize()), '\0');
                    port.readDatagram(datagram.data(), datagram.size());
                    got << datagram;
                }
            }
            // Comparing whole lists checks content, order and boundaries at once: two messages
            // merged into one datagram would fail as surely as a lost one.
            QCOMPARE(got, sent);
        }
        QVERIFY(mInput.calls().isEmpty());
        QVERIFY(mTouch.frames().isEmpty());
    }

    // The channel pauses the attached sender while a button is held and resumes it on release, in
    // both mouse formats. The exchanges serve here as a barrier: when one returns, the channel's
    // thread has handled the message and isPaused() can be checked.
    void cursorSenderPauses()
    {
        desktop_mouse sender(QStringLiteral("127.0.0.1"));
        QVERIFY(open());
        mChannel->setDesktopMouse(&sender);
        exchange(msg::mouse(1, 10, 10)); // left down
        QVERIFY(sender.isPaused());
        exchange(msg::mouse(0, 10, 10)); // move + left up
        QVERIFY(!sender.isPaused());
        exchange(msg::mouseLE(4, 10, 10)); // right down
        QVERIFY(sender.isPaused());
        // A click carries its own release, so it ends in the resumed state and also lifts the
        // pause left by the right down before it.
        exchange(msg::mouse(4, 10, 10)); // right click: down, then up
        QVERIFY(!sender.isPaused());
        exchange(msg::mouseLE(0, 10, 10));
        mChannel->setDesktopMouse(nullptr);
        exchange(msg::mouseLE(1, 10, 10)); // no longer attached: stays paused
        QVERIFY(sender.isPaused());
    }

    // The cursor sender on its own: the mapped position in its datagrams,
    // silence while paused, and a second start after a stop.
    void cursorSender()
    {
        // The fakes are declared before the sender and so are destroyed after it. Both are in
        // place before sending starts, so the real screen and pointer play no part.
        platform::FakeScreen screen(1366, 768);
        platform::ScopedBackend<platform::Screen> useScreen(&screen);
        platform::FakePointer pointer;
        platform::ScopedBackend<platform::Pointer> usePointer(&pointer);
        platform::Pointer::State desktop;
        desktop.hasCursor = true;
        desktop.position = QPoint(1365, 767); // bottom-right pixel of 1366 x 768
        pointer.set(desktop);
        QUdpSocket receiver;
        QVERIFY(receiver.bind(QHostAddress::LocalHost, 51050));
        // Returns the oldest waiting datagram, or an empty array after 5 s without one, which the
        // size checks then report.
        auto next = [&receiver]() -> QByteArray {
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < 5000) {
                if (receiver.hasPendingDatagrams() || receiver.waitForReadyRead(100)) {
                    QByteArray d(int(receiver.pendingDatagramSize()), '\0');
                    receiver.readDatagram(d.data(), d.size());
                    return d;
                }
            }
            return QByteArray();
        };
        auto field = [](const QByteArray &d, int offset) {
            return qFromLittleEndian<qint32>(reinterpret_cast<const uchar *>(d.constData()) + offset);
        };

        desktop_mouse sender(QStringLiteral("127.0.0.1"));
        sender.startSendMouse();
        const QByteArray first = next();
        // The datagram is 32 bytes: four little-endian 32-bit numbers and 16 zero bytes. Pixel
        // 1365 maps to 1365 * 1920 / 1366 = 1918.6, rounded to 1919, and 767 * 1080 / 768 = 1078.6
        // to 1079.
        QCOMPARE(first.size(), 32);
        QCOMPARE(field(first, 0), 0x2929);
        QCOMPARE(field(first, 4), 1);
        QCOMPARE(field(first, 8), 1919);
        QCOMPARE(field(first, 12), 1079);
        QCOMPARE(first.mid(16), QByteArray(16, '\0'));

        sender.pauseSendMouse(true);
        // The pointer moves during the pause, so the first datagram after resuming shows whether
        // it carries the new position: 683 * 1920 / 1366 = 959.99, rounded to 960.
        desktop.position = QPoint(683, 384);
        pointer.set(desktop);
        QTest::qWait(300);
        while (receiver.hasPendingDatagrams()) // sent before the pause took hold
            next();
        QTest::qWait(300);
        QVERIFY(!receiver.hasPendingDatagrams());
        sender.pauseSendMouse(false);
        QCOMPARE(field(next(), 8), 960);

        // No cursor: the last position again, flagged as such.
        desktop.hasCursor = false;
        pointer.set(desktop);
        QByteArray without;
        // Datagrams sent before the change may still be queued with flag 1, so up to 50 are read
        // until one says 0.
        for (int i = 0; i < 50 && (without.size() != 32 || field(without, 4) != 0); ++i)
            without = next();
        QCOMPARE(without.size(), 32);
        QCOMPARE(field(without, 4), 0);
        QCOMPARE(field(without, 8), 960);
        QCOMPARE(field(without, 12), 540);

        sender.stopSendMouse();
        // Leftovers of the first run are removed, so that the next datagram has to come from the
        // second start.
        while (receiver.hasPendingDatagrams())
            next();
        sender.startSendMouse();
        QCOMPARE(next().size(), 32);
        sender.stopSendMouse();
    }

    // A first finger down gives three frames: a release of whatever was left over, the down, and
    // an update at the same place. Touch action 4 moves the first finger, 2 puts the second down,
    // 5 moves it, 3 lifts both and 1 lifts the first.
    void touchNormal_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("expected");
        // 1366 x 768: reference (960, 540) is pixel (683, 384), (1920, 1080) is (1366, 768).
        QTest::newRow("tap") << concat({msg::touch(0, 960, 540), msg::touch(1, 960, 540)})
                             << QStringList{"0 up 0,0", "0 down 683,384", "0 update 683,384", "0 up 683,384"};
        QTest::newRow("drag") << concat({msg::touch(0, 0, 0), msg::touch(4, 960, 540), msg::touch(1, 960, 540)})
                              << QStringList{"0 up 0,0", "0 down 0,0", "0 update 0,0", "0 update 683,384", "0 up 683,384"};
        // The final action 1 adds no frame, since action 3 has already lifted both contacts.
        // Reference (1920, 1080) gives (1366, 768), one pixel past the screen on each axis; the
        // channel passes it on and the encoder tested below clamps it.
        QTest::newRow("pinch") << concat({msg::touch(0, 0, 0), msg::touch(2, 960, 540), msg::touch(5, 1920, 1080),
                                          msg::touch(3), msg::touch(1)})
                               << QStringList{"0 up 0,0", "0 down 0,0", "0 update 0,0", "0 update 0,0 | 1 down 683,384",
                                              "0 update 0,0 | 1 update 1366,768", "0 up 0,0 | 1 up 1366,768"};
        // The release that precedes a new touch repeats both contacts of the finished pinch at
        // their last positions. From then on frames hold a single contact again.
        QTest::newRow("new touch after a pinch") << concat({msg::touch(0, 0, 0), msg::touch(2, 960, 540), msg::touch(3),
                                                            msg::touch(0, 1920, 1080)})
                                                 << QStringList{"0 up 0,0", "0 down 0,0", "0 update 0,0",
                                                                "0 update 0,0 | 1 down 683,384", "0 up 0,0 | 1 up 683,384",
                                                                "0 up 0,0 | 1 up 683,384", "0 down 1366,768",
                                                                "0 update 1366,768"};
        QTest::newRow("first finger moves during a pinch")
            << concat({msg::touch(0, 0, 0), msg::touch(2, 960, 540), msg::touch(4, 1920, 1080), msg::touch(1)})
            << QStringList{"0 up 0,0", "0 down 0,0", "0 update 0,0", "0 update 0,0 | 1 down 683,384"};
        // Action 6 means the previous slide in the slide show mode and nothing outside it, which
        // makes it a probe for the mode in slideShowDetection.
        QTest::newRow("unknown action") << msg::touch(6, 960, 540) << QStringList{};
    }
    void touchNormal()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, expected);
        QVERIFY(open());
        QTRY_COMPARE(mTouch.maxContacts(), 2); // the channel gets ready on its own thread
        QCOMPARE(exchange(bytes), QStringList{});
        QCOMPARE(frames(), expected);
    }

    // Checks the fields that the text form of a frame leaves out. Of the three frames of a touch,
    // index 1 is the down; index 0 is the release sent ahead of it.
    void touchContactShape()
    {
        QVERIFY(open());
        exchange(msg::touch(0, 960, 540));
        const auto all = mTouch.frames();
        QCOMPARE(all.size(), 3);
        const Touch::Contact &down = all.at(1).at(0);
        // Two pixels to each side of (683, 384). QRect's two-point constructor includes both
        // corners, so the area is 5 x 5 pixels.
        QCOMPARE(down.contactArea, QRect(QPoint(681, 382), QPoint(685, 386)));
        QCOMPARE(down.pressure, 320);
        QCOMPARE(down.orientation, 90);

        // The desktop changes while the channel is connected, and the next touch already follows
        // it: the mode is not fixed when the channel starts. Pressure is then 32000 instead of
        // 320.
        mWindows.setDesktop(slideShow());
        exchange(concat({msg::touch(0, 960, 540), msg::touch(1, 960, 540)}));
        QCOMPARE(mTouch.frames().last().at(0).pressure, 32000);
    }

    void touchUnavailable()
    {
        mTouch.setAvailable(false, QStringLiteral("no device"));
        // Registered before open(), since the channel logs this when it starts. QTest also fails
        // the test if the message never comes.
        QTest::ignoreMessage(QtDebugMsg, "Touch Injection API unavailable! (no device)");
        QVERIFY(open());
        QCOMPARE(exchange(concat({msg::touch(0, 960, 540), msg::touch(1, 960, 540)})), QStringList{});
        QVERIFY(mTouch.frames().isEmpty());
        // The slide show arrows do not need touch.
        mWindows.setDesktop(slideShow());
        QCOMPARE(exchange(concat({msg::touch(0, 960, 540), msg::touch(1, 960, 540), msg::touch(7)})),
                 (QStringList{"key 27 ext down", "key 27 ext up"}));
        QVERIFY(mTouch.frames().isEmpty());
    }

    // Name, rectangle and foreground window must all be known and match exactly, including the
    // capitals of the name. The cursor is treated the other way round: a missing, hidden or
    // unreadable one leaves the mode on, and a visible one that is not from a module turns it off.
    void slideShowDetection_data()
    {
        QTest::addColumn<platform::FakeWindowInfo::Desktop>("desktop");
        QTest::addColumn<bool>("slideShow");
        using R = platform::WindowInfo::Result;
        // Hands a fresh copy of the slide show desktop to the change, so rows do not affect each
        // other.
        auto with = [](auto change) {
            platform::FakeWindowInfo::Desktop d = slideShow();
            change(d);
            return d;
        };
        using D = platform::FakeWindowInfo::Desktop;
        QTest::newRow("full-screen show") << slideShow() << true;
        QTest::newRow("name in lower case") << with([](D &d) { d.processName = QStringLiteral("powerpnt.exe"); }) << false;
        QTest::newRow("other program") << with([](D &d) { d.processName = QStringLiteral("soffice.bin"); }) << false;
        // 728 rows instead of 768: a window as wide as the screen but not as high does not count.
        QTest::newRow("editing view") << with([](D &d) { d.rect = QRect(0, 0, 1366, 728); }) << false;
        QTest::newRow("shifted window") << with([](D &d) { d.rect = QRect(1, 0, 1366, 768); }) << false;
        QTest::newRow("drawing cursor") << with([](D &d) { d.cursor.fromModule = false; }) << false;
        QTest::newRow("hidden cursor") << with([](D &d) { d.cursor.showing = false; d.cursor.fromModule = false; }) << true;
        QTest::newRow("no cursor") << with([](D &d) { d.cursor = platform::WindowInfo::Cursor(); }) << true;
        QTest::newRow("cursor query fails") << with([](D &d) { d.cursorResult = R::error; d.cursor.fromModule = false; })
                                            << true;
        QTest::newRow("no foreground window") << with([](D &d) { d.window = 0; }) << false;
        QTest::newRow("window query fails") << with([](D &d) { d.windowResult = R::error; }) << false;
        QTest::newRow("program unknown") << with([](D &d) { d.processResult = R::unavailable; }) << false;
        QTest::newRow("rectangle query fails") << with([](D &d) { d.rectResult = R::error; }) << false;
    }
    void slideShowDetection()
    {
        QFETCH(platform::FakeWindowInfo::Desktop, desktop);
        QFETCH(bool, slideShow);
        mWindows.setDesktop(desktop);
        QVERIFY(open());
        const QStringList arrows{"key 25 ext down", "key 25 ext up"};
        // The same key pair is expected through the touch path here and through the mouse path
        // below, so both must judge the desktop alike.
        QCOMPARE(exchange(msg::touch(6)), slideShow ? arrows : QStringList{});
        QCOMPARE(exchange(msg::mouse(11, 0, 0)), slideShow ? arrows : QStringList{});
    }

    // In a slide show the down is held back until the release. Within a small distance it becomes
    // a tap at the place of the press, so the release at 966 still gives 683; farther away no
    // contact is made. The leading release frame is sent in either case.
    void slideShowTouch_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("frames");
        QTest::addColumn<QStringList>("keys");
        // Reference x 966 is 4 pixels right of 960, 968 is 6 pixels.
        QTest::newRow("tap") << concat({msg::touch(0, 960, 540), msg::touch(1, 966, 540)})
                             << QStringList{"0 up 0,0", "0 down 683,384", "0 up 683,384"} << QStringList{};
        QTest::newRow("swipe") << concat({msg::touch(0, 960, 540), msg::touch(1, 968, 540)})
                               << QStringList{"0 up 0,0"} << QStringList{};
        QTest::newRow("previous slide") << msg::touch(6) << QStringList{} << QStringList{"key 25 ext down", "key 25 ext up"};
        QTest::newRow("next slide") << msg::touch(7) << QStringList{} << QStringList{"key 27 ext down", "key 27 ext up"};
        QTest::newRow("moves are ignored") << concat({msg::touch(2, 960, 540), msg::touch(4, 960, 540), msg::touch(5, 9, 9)})
                                           << QStringList{} << QStringList{};
    }
    void slideShowTouch()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, frames);
        QFETCH(QStringList, keys);
        mWindows.setDesktop(slideShow());
        QVERIFY(open());
        QCOMPARE(exchange(bytes), keys);
        // The fetched column named frames hides the method of that name, hence this->.
        QCOMPARE(this->frames(), frames);
    }

    // The left press sends a bare position with no button. The release decides: near the press it
    // becomes a full click at the release point, farther off nothing more is sent. Example: 1005
    // is pixel 715, and 715 * 65535 / 1365 = 34327.9, cut to 34327.
    void slideShowMouse_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("expected");
        // (1000, 500) is (34135, 30332); (1005, 500) is 192 units right of it, (1100, 500) 3409.
        QTest::newRow("press, release near: click") << concat({msg::mouse(1, 1000, 500), msg::mouse(0, 1005, 500)})
                                                    << QStringList{"abs @34135,30332 0", "abs left-down left-up @34327,30332 0"};
        QTest::newRow("press, release far: nothing") << concat({msg::mouse(1, 1000, 500), msg::mouse(0, 1100, 500)})
                                                     << QStringList{"abs @34135,30332 0"};
        QTest::newRow("middle") << msg::mouse(2, 1000, 500) << QStringList{"abs middle-down middle-up @34135,30332 0"};
        QTest::newRow("move") << msg::mouse(3, 1000, 500) << QStringList{"abs move @34135,30332 0"};
        QTest::newRow("right") << msg::mouse(4, 1000, 500) << QStringList{"abs right-down right-up @34135,30332 0"};
        QTest::newRow("left") << msg::mouse(5, 1000, 500) << QStringList{"abs left-down left-up @34135,30332 0"};
        // The wheel flag is still set but the amount is 0, where the same messages give 75 and -75
        // outside a slide show.
        QTest::newRow("wheels carry nothing") << concat({msg::mouse(8, 1000, 500, 3), msg::mouse(16, 1000, 500, 3)})
                                              << QStringList{"abs wheel @34135,30332 0", "abs wheel @34135,30332 0"};
        QTest::newRow("previous slide") << msg::mouse(11, 0, 0) << QStringList{"key 25 ext down", "key 25 ext up"};
        QTest::newRow("next slide") << msg::mouse(12, 0, 0) << QStringList{"key 27 ext down", "key 27 ext up"};
        QTest::newRow("unknown action") << msg::mouse(6, 1000, 500) << QStringList{};
    }
    void slideShowMouse()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, expected);
        mWindows.setDesktop(slideShow());
        QVERIFY(open());
        QCOMPARE(exchange(bytes), expected);
    }

    // The uinput device's side: the kernel's slot protocol for the frames above.
    void touchEvents()
    {
        using E = platform::TouchEventEncoder::Event;
        platform::TouchEventEncoder encoder;
        // Two contacts, with ids 0 and 1, on a 1366 x 768 surface whose largest coordinates are
        // 1365 and 767.
        encoder.setLimits(2, QSize(1366, 768));
        auto contact = [](int id, unsigned flags, int x, int y) {
            Touch::Contact c;
            c.id = id;
            c.flags = flags;
            c.location = QPoint(x, y);
            c.pressure = 320;
            return c;
        };
        std::vector<E> events;
        // The channel begins a touch with just such a release. The encoder turns it down and
        // produces no events, so a release without a contact never reaches the device.
        QVERIFY(!encoder.encode({contact(0, Touch::kUp, 0, 0)}, &events)); // nothing is down yet
        QVERIFY(events.empty());

        QVERIFY(encoder.encode({contact(0, Touch::kDown, 683, 384)}, &events));
        // A new contact selects its slot, gets a tracking id and reports its position and
        // pressure. BTN_TOUCH and the plain ABS_X, ABS_Y and ABS_PRESSURE describe the touch to
        // single-touch readers, and SYN_REPORT closes the frame.
        QCOMPARE(events, (std::vector<E>{{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, 0},
                                         {EV_ABS, ABS_MT_POSITION_X, 683}, {EV_ABS, ABS_MT_POSITION_Y, 384},
                                         {EV_ABS, ABS_MT_PRESSURE, 320}, {EV_KEY, BTN_TOUCH, 1},
                                         {EV_ABS, ABS_X, 683}, {EV_ABS, ABS_Y, 384}, {EV_ABS, ABS_PRESSURE, 320},
                                         {EV_SYN, SYN_REPORT, 0}}));
        // A rejected frame must leave the contact as it was: the update that follows is accepted
        // and still reports slot 0.
        QVERIFY(!encoder.encode({contact(0, Touch::kDown, 1, 1)}, &events)); // already down
        // Second finger down beside an update of the first; off-screen points are clamped.
        QVERIFY(encoder.encode({contact(0, Touch::kUpdate, 683, 384), contact(1, Touch::kDown, 1366, 768)}, &events));
        // An update repeats neither the tracking id nor BTN_TOUCH, as the contact and the touch go
        // on. The plain axes keep following the first finger, and the list holds this frame's
        // events alone.
        QCOMPARE(events, (std::vector<E>{{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_POSITION_X, 683},
                                         {EV_ABS, ABS_MT_POSITION_Y, 384}, {EV_ABS, ABS_MT_PRESSURE, 320},
                                         {EV_ABS, ABS_MT_SLOT, 1}, {EV_ABS, ABS_MT_TRACKING_ID, 1},
                                         {EV_ABS, ABS_MT_POSITION_X, 1365}, {EV_ABS, ABS_MT_POSITION_Y, 767},
                                         {EV_ABS, ABS_MT_PRESSURE, 320}, {EV_ABS, ABS_X, 683},
                                         {EV_ABS, ABS_Y, 384}, {EV_ABS, ABS_PRESSURE, 320}, {EV_SYN, SYN_REPORT, 0}}));
        QVERIFY(encoder.encode({contact(0, Touch::kUp, 0, 0), contact(1, Touch::kUp, 0, 0)}, &events));
        // Tracking id -1 frees a slot in the kernel's protocol. The position given with a release
        // is not sent, and BTN_TOUCH drops to 0 as no contact remains.
        QCOMPARE(events, (std::vector<E>{{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, -1},
                                         {EV_ABS, ABS_MT_SLOT, 1}, {EV_ABS, ABS_MT_TRACKING_ID, -1},
                                         {EV_KEY, BTN_TOUCH, 0}, {EV_SYN, SYN_REPORT, 0}}));
        QVERIFY(!encoder.encode({contact(2, Touch::kDown, 0, 0)}, &events)); // only two contacts
        // Both contacts are up at this point, so a single down of id 0 would be valid; the frame
        // is refused because it names the same id twice.
        QVERIFY(!encoder.encode({contact(0, Touch::kDown, 0, 0), contact(0, Touch::kDown, 0, 0)}, &events));
    }

    // A device path that does not exist must give a result and a readable reason instead of a
    // crash, and injecting after the failed start reports the same result.
    void touchDeviceUnavailable()
    {
        platform::UinputTouch device(QStringLiteral("/nonexistent/uinput"));
        QString reason;
        QCOMPARE(device.initialize(2, QSize(1366, 768), &reason), Touch::Result::unavailable);
        QCOMPARE(reason, QStringLiteral("/nonexistent/uinput is not writable"));
        QCOMPARE(device.inject({Touch::Contact()}), Touch::Result::unavailable);
    }
};

// Runs the tests under a QCoreApplication: sockets and timers get their event loop, and no display
// is needed because the desktop is faked.
QTEST_GUILESS_MAIN(TestInputChannel)
#include "tst_inputchannel.moc"
