// Keyboard and mouse through uinput: the events each action of the input
// channel becomes, the keys virtual keys map to, the characters a US keyboard
// types, and a device (keyboard and pointer, or touch) that cannot be made.
#include "platform/linux/uinput_input.h"
#include "platform/linux/uinput_touch.h"

#include <QDir>

#include <linux/input-event-codes.h>

#include <QtTest>

using platform::Input;
using platform::InputEventEncoder;
using Events = std::vector<InputEventEncoder::Event>;

// Registered so that QVariant can hold the list of expected events in the data table.
Q_DECLARE_METATYPE(Events)

class TestUinputInput : public QObject
{
    Q_OBJECT

private slots:
    void mouseActions_data()
    {
        QTest::addColumn<unsigned>("flags");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("wheel");
        QTest::addColumn<Events>("events");
        // Ends every batch that is not empty: readers of an input device take the events up to
        // SYN_REPORT as one change.
        const InputEventEncoder::Event syn{EV_SYN, SYN_REPORT, 0};
        // The absolute axes run from 0 to 65535, and values in that range pass through unscaled.
        QTest::newRow("absolute move") << unsigned(Input::MouseMove | Input::Absolute) << 32768 << 65535 << 0
                                       << Events{{EV_ABS, ABS_X, 32768}, {EV_ABS, ABS_Y, 65535}, syn};
        // -5 becomes 0 and 70000 becomes 65535. Without the Absolute flag the position is still
        // sent on the absolute axes.
        QTest::newRow("move clamped") << unsigned(Input::MouseMove) << -5 << 70000 << 0
                                      << Events{{EV_ABS, ABS_X, 0}, {EV_ABS, ABS_Y, 65535}, syn};
        // The position comes before the buttons, so the click lands at the new place, and press
        // precedes release.
        QTest::newRow("move then click") << unsigned(Input::MouseMove | Input::LeftDown | Input::LeftUp) << 1 << 2 << 0
                                         << Events{{EV_ABS, ABS_X, 1}, {EV_ABS, ABS_Y, 2}, {EV_KEY, BTN_LEFT, 1},
                                                   {EV_KEY, BTN_LEFT, 0}, syn};
        // Without MouseMove the x and y of 0 are not sent, so a button alone does not pull the
        // pointer to the corner.
        QTest::newRow("right and middle") << unsigned(Input::RightDown | Input::MiddleUp) << 0 << 0 << 0
                                          << Events{{EV_KEY, BTN_RIGHT, 1}, {EV_KEY, BTN_MIDDLE, 0}, syn};
        // A notch is 120, so 240 gives 2; positive stays positive on REL_WHEEL.
        QTest::newRow("two notches away") << unsigned(Input::Wheel) << 0 << 0 << 240
                                          << Events{{EV_REL, REL_WHEEL, 2}, syn};
        QTest::newRow("one notch toward") << unsigned(Input::Wheel) << 0 << 0 << -120
                                          << Events{{EV_REL, REL_WHEEL, -1}, syn};
        // Less than a notch gives no events at all, not even an empty report.
        QTest::newRow("half a notch waits") << unsigned(Input::Wheel) << 0 << 0 << 60 << Events{};
        QTest::newRow("wheel flag without amount") << unsigned(Input::Wheel) << 0 << 0 << 0 << Events{};
    }

    void mouseActions()
    {
        QFETCH(unsigned, flags);
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(int, wheel);
        QFETCH(Events, events);
        // New for each row, because an encoder remembers the part of a notch it has not sent yet.
        InputEventEncoder encoder;
        QVERIFY(encoder.mouse(flags, x, y, wheel) == events);
    }

    void partialNotchesAddUpInOneDirection()
    {
        InputEventEncoder encoder;
        QVERIFY(encoder.mouse(Input::Wheel, 0, 0, 60).empty());
        // A plain sum would be 60 - 60 = 0. Instead the change of direction discards the 60 and
        // leaves -60, so the next -60 completes a notch of -120.
        QVERIFY(encoder.mouse(Input::Wheel, 0, 0, -60).empty()); // the other way drops the rest
        QVERIFY(encoder.mouse(Input::Wheel, 0, 0, -60) == (Events{{EV_REL, REL_WHEEL, -1}, {EV_SYN, SYN_REPORT, 0}}));
        QVERIFY(encoder.mouse(Input::Wheel, 0, 0, 60).empty());
        // Without the reset the 60 kept from the call before and the next 60 would make a full
        // notch.
        encoder.reset();
        QVERIFY(encoder.mouse(Input::Wheel, 0, 0, 60).empty());
    }

    void virtualKeys_data()
    {
        QTest::addColumn<int>("vk");
        QTest::addColumn<bool>("extended");
        QTest::addColumn<int>("code");
        // The extended flag tells apart keys that share a virtual key: 0x0D is the main Enter
        // without it and the keypad's with it, and 0x11 is the left or right Control.
        QTest::newRow("letter") << int('Q') << false << KEY_Q;
        QTest::newRow("digit") << int('7') << false << KEY_7;
        QTest::newRow("keypad digit") << 0x63 << false << KEY_KP3;
        QTest::newRow("F12") << 0x7B << false << KEY_F12;
        QTest::newRow("enter") << 0x0D << false << KEY_ENTER;
        QTest::newRow("keypad enter") << 0x0D << true << KEY_KPENTER;
        QTest::newRow("control") << 0x11 << false << KEY_LEFTCTRL;
        QTest::newRow("right control") << 0x11 << true << KEY_RIGHTCTRL;
        QTest::newRow("left arrow") << platform::vk::left << true << KEY_LEFT;
        QTest::newRow("oem minus") << 0xBD << false << KEY_MINUS;
        // 0 is the answer for a virtual key without a key code.
        QTest::newRow("no such key") << 0xFF << false << 0;
    }

    void virtualKeys()
    {
        QFETCH(int, vk);
        QFETCH(bool, extended);
        QFETCH(int, code);
        QCOMPARE(int(InputEventEncoder::keyCode(vk, extended)), code);
    }

    void charactersOfAUsKeyboard()
    {
        QCOMPARE(InputEventEncoder::virtualKeyForChar(u'a'), int('A'));
        // Only the key is told, not whether Shift is needed: both cases of a letter give the same
        // one, and so do 5 and %.
        QCOMPARE(InputEventEncoder::virtualKeyForChar(u'A'), int('A'));
        QCOMPARE(InputEventEncoder::virtualKeyForChar(u'5'), int('5'));
        QCOMPARE(InputEventEncoder::virtualKeyForChar(u'%'), int('5'));
        QCOMPARE(InputEventEncoder::virtualKeyForChar(u'?'), 0xBF);
        // A character that no key of the layout types gives -1, unlike keyCode, which answers 0.
        QCOMPARE(InputEventEncoder::virtualKeyForChar(u'\u00e9'), -1);
        QCOMPARE(InputEventEncoder::virtualKeyForChar(u'\u4e2d'), -1);
    }

    void withoutUinputEveryCallIsUnavailable()
    {
        platform::UinputInput input(QStringLiteral("/nonexistent/uinput"));
        QString reason;
        // The constructor takes any path; it is open that fails, and its reason names the node.
        QVERIFY(!input.open(&reason));
        QVERIFY(reason.contains(QStringLiteral("/nonexistent/uinput")));
        QCOMPARE(int(input.mouse(Input::MouseMove, 1, 1, 0)), int(Input::Result::unavailable));
        QCOMPARE(int(input.key('A', false, false)), int(Input::Result::unavailable));
        // The character is looked up before the missing device matters: this one has no key, so
        // the answer is unmapped and not unavailable.
        QCOMPARE(int(input.unicode(u'\u00e9', false)), int(Input::Result::unmapped));
    }

    void aNodeThatIsNoUinputMakesNoDevice_data()
    {
        // Picks the class under test; both have to fail with the same reasons.
        QTest::addColumn<bool>("touch");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        QTest::newRow("keyboard and pointer, no node") << false << "/nonexistent/uinput" << "is not writable";
        // /dev/null can be opened for writing but does not know the uinput requests, so this gets
        // past the first check and fails in the setup.
        QTest::newRow("keyboard and pointer, not uinput") << false << "/dev/null" << "setup failed";
        QTest::newRow("touch, no node") << true << "/nonexistent/uinput" << "is not writable";
        QTest::newRow("touch, not uinput") << true << "/dev/null" << "setup failed";
    }

    // The node opens but the kernel refuses the description: unavailable, and the
    // descriptor is not left open behind it.
    void aNodeThatIsNoUinputMakesNoDevice()
    {
        QFETCH(bool, touch);
        QFETCH(QString, path);
        QFETCH(QString, reason);
        // Listing the folder may itself hold a descriptor open, but the second count does so too,
        // so the two can be compared.
        const int openBefore = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
        QString why;
        if (touch) {
            platform::UinputTouch device(path);
            QCOMPARE(int(device.initialize(2, QSize(640, 480), &why)), int(platform::Touch::Result::unavailable));
            // A failed initialize leaves the object usable: later calls report the missing device
            // again.
            QCOMPARE(int(device.inject({})), int(platform::Touch::Result::unavailable));
        } else {
            platform::UinputInput device(path);
            QVERIFY(!device.open(&why));
            QCOMPARE(int(device.mouse(Input::MouseMove, 1, 1, 0)), int(Input::Result::unavailable));
        }
        QVERIFY2(why.contains(reason), qPrintable(why));
        // The device went out of scope with its block, so this counts what remains after its
        // destructor.
        QCOMPARE(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), openBefore);
    }

    void aRealDeviceTakesTheEvents()
    {
        platform::UinputInput input;
        QString reason;
        // Many machines have no uinput node or do not let the user write to it; that skips the
        // test instead of failing it.
        if (!input.open(&reason))
            QSKIP(qPrintable(QStringLiteral("no writable uinput here: %1").arg(reason)));
        QCOMPARE(int(input.mouse(Input::MouseMove | Input::Absolute, 100, 100, 0)), int(Input::Result::ok));
        // With the device open, a key without a code is still told apart as unmapped, so a caller
        // can distinguish it from a missing device.
        QCOMPARE(int(input.key(0xFF, false, false)), int(Input::Result::unmapped));
    }
};

QTEST_GUILESS_MAIN(TestUinputInput)
#include "tst_uinput_input.moc"
