// The whole road of a mirroring stream, driven through the real main window as a
// user drives it, against the simulated receiver: discover, connect, start, stream
// video, sound and input, stop; the receiver starting and stopping the stream; the
// reconnection chain; disconnect and close while streaming.
#include "core/settings/settings.h"
#include "core/stream/desktop_rtsp.h"
#include "core/video/desktop_namager.h"
#include "logging/destination.h"
#include "logging/logger.h"
#include "platform/clock.h"
#include "platform/fake/fake_screen.h"
#include "ui/connectingdialog.h"
#include "ui/messagebox.h"
#include "ui/quorildevicelistview.h"
#include "ui/quorilwindowcient.h"

#include "aac_reader.h"
#include "inputmessages.h"
#include "latencyprobe.h"
#include "modal.h"
#include "owntime.h"
#include "receiverpeer.h"
#include "testenv.h"
#include "windowdriver.h"

#include <QCursor>
#include <QDateTime>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMutex>
#include <QPushButton>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QWidget>
#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace windowdriver;

// When each stream start began (the line's own time stamp, taken when the line was
// made, in ms since the epoch), for the reconnection's timings.
QMutex gStartsMutex;
QList<qint64> gStreamStarts;

// A log line's own time stamp, in ms since the epoch (-1 without one).
qint64 lineStamp(const QString &line)
{
    static const QRegularExpression stamp(QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}"));
    const QRegularExpressionMatch m = stamp.match(line);
    return m.hasMatch()
               ? QDateTime::fromString(m.captured(), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toMSecsSinceEpoch()
               : -1;
}

void noteStreamStart(const QString &line)
{
    if (!line.contains(QLatin1String("startRTSP start")))
        return;
    const qint64 at = lineStamp(line);
    QMutexLocker lock(&gStartsMutex);
    gStreamStarts << at;
}

QList<qint64> streamStarts()
{
    QMutexLocker lock(&gStartsMutex);
    return gStreamStarts;
}

QJsonArray rtspRequests(ReceiverPeer &peer, const QString &verb) { return requests(peer, QStringLiteral("rtsp"), verb); }

// The encoder the receivers need where the build has it, FFmpeg's own otherwise.
const QByteArray kSoundEncoder(TELVANO_HAVE_FDK_AAC || avcodec_find_encoder_by_name("libfdk_aac") ? "libfdk_aac"
                                                                                                : "aac");

// Decodes the payload of every sound datagram the receiver got; the samples they
// gave, or -1 when one did not decode.
int decodedSound(ReceiverPeer &peer)
{
    AacReader reader(AacReader::configFor(kSoundEncoder));
    for (const QJsonValue &rec : peer.records(QStringLiteral("audio"))) {
        const QJsonObject obj = rec.toObject();
        if (obj.value(QStringLiteral("kind")).toString() != QLatin1String("datagram"))
            continue;
        const QByteArray datagram = QByteArray::fromHex(
            obj.value(QStringLiteral("data")).toObject().value(QStringLiteral("hex")).toString().toLatin1());
        if (datagram.size() <= 12 || reader.decode(datagram.mid(12)) < 0)
            return -1;
    }
    return reader.left().size();
}

QString bodyHex(const QJsonValue &request)
{
    return request.toObject().value(QStringLiteral("body")).toObject().value(QStringLiteral("hex")).toString();
}

// The real tick count, with the pauses the GUI thread asks for written down.
class PauseRecorder : public platform::Clock
{
public:
    uint32_t tickCount() override
    {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
    }
    void sleepMs(uint32_t ms) override
    {
        if (QThread::currentThread() == qApp->thread()) {
            QMutexLocker lock(&mutex);
            guiPauses << int(ms);
        }
        QThread::msleep(ms);
    }
    QList<int> pauses()
    {
        QMutexLocker lock(&mutex);
        return guiPauses;
    }

private:
    QMutex mutex;
    QList<int> guiPauses;
};

// The numbers that follow a text in the collected log lines, in order.
QList<int> loggedNumbers(const QString &text)
{
    QList<int> out;
    for (const QString &line : LogLines::lines()) {
        const int at = line.indexOf(text);
        if (at >= 0)
            out << line.mid(at + text.size()).trimmed().section(QLatin1Char(' '), 0, 0).toInt();
    }
    return out;
}

// The time stamps of the collected log lines that hold a text, in order.
QList<qint64> loggedStamps(const QString &text)
{
    QList<qint64> out;
    for (const QString &line : LogLines::lines())
        if (line.contains(text))
            out << lineStamp(line);
    return out;
}

// The window's gaps include its waits for the stream's own threads (a stop joins them):
// a real freeze, only slower in a sanitized build. The wall-clock gap also counts the
// processor the window's thread waited for, its own program's threads' load as well.
const qint64 kMaxGapMs = 100 * kSlowdown;
const qint64 kMaxWallGapMs = 300 * kSlowdown;
#define VERIFY_WINDOW_ANSWERED(probe)                                                                                  \
    QVERIFY2((probe).worstGap() <= kMaxGapMs && (probe).worstWallGap() <= kMaxWallGapMs,                               \
             qPrintable(QStringLiteral("%1 ms of its own, %2 ms by the clock").arg((probe).worstGap()).arg((probe).worstWallGap())))

// While it lives, every new video pipeline asks for an encoder this machine lacks.
struct MissingVideoEncoder
{
    MissingVideoEncoder() { desktop_namager::setEncoderName("no_such_encoder"); }
    ~MissingVideoEncoder() { desktop_namager::setEncoderName("libx264"); }
};

} // namespace

class TestMirroring : public QObject
{
    Q_OBJECT

private:
    // The receiver with every port of a stream; a Windows receiver (feature bit 9).
    bool startReceiver(ReceiverPeer &peer, const QStringList &extra = {})
    {
        QStringList args{QStringLiteral("--services"), QStringLiteral("discovery,control,state,rtsp,video,audio,input"),
                         QStringLiteral("--set"), QStringLiteral("discovery.reply=0:Board Room:1:d:w:feature=200:"),
                         QStringLiteral("--set"), QStringLiteral("video.dump=%1/video.h264").arg(testenv::tmpDir())};
        return peer.start(args + extra);
    }

    QString page() const { return windowdriver::page(mWindow); }
    QPushButton *button(const char *name) const { return mWindow->findChild<QPushButton *>(name); }
    ConnectingDialog *reconnectingDialog() const
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *d = qobject_cast<ConnectingDialog *>(w))
                return d;
        return nullptr;
    }

    bool connectToReceiver() { return windowdriver::connectToReceiver(mWindow); }

    // A start click is ignored within 1000 ms of the last accepted one: leave it behind.
    void waitPastClickGuard() { QTest::qWait(1100); }

    QuorilWindowCient *mWindow = nullptr;
    QTranslator mTranslator;

private slots:
    void initTestCase()
    {
        QVERIFY(!testenv::receiverNamespace().isEmpty());
        QVERIFY(mTranslator.load(QStringLiteral(":/res/res/en.qm")));
        QCoreApplication::installTranslator(&mTranslator);
        LogLines::install(&noteStreamStart);
        setClientName(QStringLiteral("Presenter"));
        setSoundEnable(1);
        // AAC-ELD where the build has it; otherwise the sound path runs with FFmpeg's own AAC.
        desktop_rtsp::setAudioEncoderName(kSoundEncoder);
    }

    void init()
    {
        LogLines::clear();
        {
            QMutexLocker lock(&gStartsMutex);
            gStreamStarts.clear();
        }
        mWindow = new QuorilWindowCient();
        mWindow->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(mWindow));
    }

    void cleanup()
    {
        delete mWindow;
        mWindow = nullptr;
    }

    void userMirrorsAndStops()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        QVERIFY(connectToReceiver());
        QCOMPARE(button("btnMirrorStart")->text(), QStringLiteral("Share Screen"));
        QCOMPARE(mWindow->findChild<QLabel *>("label_mirror")->text(), QStringLiteral("Simulated Room"));

        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QCOMPARE(button("btnMirrorStart")->text(), QStringLiteral("Stop Sharing"));
        // A second click right after the start is ignored: the stream goes on.
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QCOMPARE(button("btnMirrorStart")->text(), QStringLiteral("Stop Sharing"));
        QVERIFY(!peer.waitForRecords("video", "packet", 10, 20000).isEmpty());
        QVERIFY(!peer.waitForRecords("audio", "datagram", 3, 20000).isEmpty());
        QVERIFY(decodedSound(peer) > 0);

        // The receiver's input reaches the local desktop.
        QVERIFY(!peer.waitForRecords("input", "connected", 1, 10000).isEmpty());
        peer.call("input", "send", QJsonObject{{"hex", QString::fromLatin1(msg::mouseLE(2, 960, 540).toHex())}});
        QTRY_COMPARE_WITH_TIMEOUT(QCursor::pos(), QPoint(320, 240), 10000);

        waitPastClickGuard();
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        // The stop is asked for; the button shows the start once the stream has ended.
        QTRY_COMPARE_WITH_TIMEOUT(button("btnMirrorStart")->text(), QStringLiteral("Share Screen"), 5000);
        QVERIFY(button("btnMirrorStart")->isEnabled());

        const QJsonArray setups = rtspRequests(peer, "SETUP");
        const QJsonArray teardowns = rtspRequests(peer, "TEARDOWN");
        QCOMPARE(setups.size(), 2);
        QCOMPARE(teardowns.size(), 1);
        QCOMPARE(bodyHex(teardowns.at(0)), bodyHex(setups.at(0)));
        const QJsonObject name = setups.at(0)
                                     .toObject()
                                     .value("plist").toObject()
                                     .value("streams").toArray().at(0).toObject()
                                     .value("machine_name").toObject();
        QCOMPARE(name.value("text").toString(), QStringLiteral("Presenter"));

        // What the receiver recorded is an H.264 stream of the screen's size.
        QByteArray probe;
        QCOMPARE(testenv::runProgram("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "stream=codec_name,width,height", "-of", "csv=p=0",
                                                 testenv::tmpDir() + "/video.h264"},
                                     &probe),
                 0);
        QCOMPARE(probe.trimmed(), QByteArray("h264,640,480"));
    }

    // A receiver that floods its input channel faster than the desktop takes it: Stop
    // gives the desktop back at once, and the stream ends without working off the backlog.
    void stopEndsTheReceiversInput()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        QVERIFY(connectToReceiver());
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QVERIFY(!peer.waitForRecords("input", "connected", 1, 20000).isEmpty());
        // Two far points in turn: every message injected moves the pointer.
        const QByteArray pair = msg::mouseLE(2, 480, 270) + msg::mouseLE(2, 1440, 810);
        peer.call("input", "flood", QJsonObject{{"hex", QString::fromLatin1(pair.toHex())}, {"bytes", 1 << 30}});
        // One reading a look: the pointer swaps between the two points faster than two
        // readings in a row, which could each see the other one.
        const auto atAFloodPoint = [] {
            const QPoint at = QCursor::pos();
            return at == QPoint(160, 120) || at == QPoint(480, 360);
        };
        QTRY_VERIFY_WITH_TIMEOUT(atAFloodPoint(), 10000);
        QTest::qWait(3000); // past the click guard; meanwhile the backlog builds up

        QElapsedTimer sinceStop;
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        sinceStop.start();
        QPoint last = QCursor::pos();
        // The pointer's last move came after the look before the one that saw it: that look
        // is when it was still at rest for sure, however long this thread was kept from its
        // next look on a busy machine.
        qint64 lastMove = 0, stillAt = 0, look = 0;
        qint64 startBack = -1;
        while (sinceStop.elapsed() < 90000 && (startBack < 0 || sinceStop.elapsed() < startBack + 1000)) {
            QTest::qWait(5);
            const qint64 lookedAt = sinceStop.elapsed();
            if (QCursor::pos() != last) {
                last = QCursor::pos();
                lastMove = lookedAt;
                stillAt = look;
            }
            look = lookedAt;
            if (startBack < 0 && button("btnMirrorStart")->text() == QLatin1String("Share Screen"))
                startBack = sinceStop.elapsed();
        }
        qInfo("after Stop: the pointer last moved after %lld ms (seen at %lld ms), the start button came back at "
              "%lld ms",
              stillAt, lastMove, startBack);
        // The stop itself, as the plain stop above, ends within 5 s; the injection at once,
        // long before the stream has ended its pipelines.
        QVERIFY(startBack >= 0 && startBack < 5000);
        QVERIFY2(stillAt < 100 * kSlowdown, qPrintable(QString::number(stillAt)));
    }

    // A moderated receiver: the start asks for permission first; a denial starts nothing.
    void moderatedReceiverAsksFirst_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("streams");
        QTest::newRow("allowed") << "allowed\r\n" << true;
        QTest::newRow("denied") << "denyed\r\n" << false;
    }
    void moderatedReceiverAsksFirst()
    {
        QFETCH(QString, answer);
        QFETCH(bool, streams);
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer, {"--services", "discovery,control,state,rtsp,video,audio,input,permission"}));
        QVERIFY(peer.set("control", "replies", moderatorReplies()));
        QVERIFY(peer.set("permission", "replies", QJsonObject{{"Connected", answer}}));
        QVERIFY(connectToReceiver());
        QTRY_COMPARE_WITH_TIMEOUT(button("btnMirrorStart")->text(), QStringLiteral("Request Sharing"), 10000);
        QCOMPARE(mWindow->findChild<QLabel *>("label_mirror")->text(), QStringLiteral("Quiet Room(Moderator mode)"));
        // A denial leaves its page up until the user closes it.
        QTimer closer;
        connect(&closer, &QTimer::timeout, this, [] {
            QWidget *modal = QApplication::activeModalWidget();
            if (modal && modal->inherits("DialogRequestMirror") && modal->findChild<QPushButton *>("btn_close_dialog") &&
                modal->findChild<QPushButton *>("btn_close_dialog")->isVisible())
                QTest::mouseClick(modal->findChild<QPushButton *>("btn_close_dialog"), Qt::LeftButton);
        });
        if (!streams)
            closer.start(500);
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        closer.stop();
        QVERIFY(!peer.waitForRecords("permission", "request", 1, 5000).isEmpty());
        if (streams) {
            QVERIFY(!peer.waitForRecords("video", "packet", 3, 20000).isEmpty());
            QCOMPARE(button("btnMirrorStart")->text(), QStringLiteral("Stop Sharing"));
        } else {
            QTest::qWait(1500);
            QCOMPARE(rtspRequests(peer, "SETUP").size(), 0);
            QCOMPARE(button("btnMirrorStart")->text(), QStringLiteral("Request Sharing"));
        }
    }

    // A receiver that takes us in but never says what it is ends the link: the
    // window goes back to the receiver list instead of staying on "Loading...".
    void propertiesNeverCome()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        QVERIFY(peer.set("control", "replies",
                         QJsonObject{{"/Connected", "success\r\n"}, {"/GetServerProperty", ""},
                                     {"/HeartBeat", "success\r\n"}, {"/disConnected", "success\r\n"}}));
        auto *list = mWindow->findChild<QuorilDeviceListView *>("listWidget");
        QVERIFY(QTest::qWaitFor([&] { return list->count() == 1 && list->itemWidget(list->item(0)); }, 10000));
        QTest::mouseClick(list->itemWidget(list->item(0))->findChild<QPushButton *>("btnConnect"), Qt::LeftButton);
        QVERIFY(!peer.waitForRecords("control", "request", 2, 10000).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(page(), QStringLiteral("page_devicelist"), 10000);
    }

    void receiverStartsAndStops()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        QVERIFY(connectToReceiver());
        peer.call("control", "push", QJsonObject{{"text", "startmirror\r\n"}});
        QVERIFY(!peer.waitForRecords("video", "packet", 3, 20000).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(button("btnMirrorStart")->text(), QStringLiteral("Stop Sharing"), 5000);
        peer.call("control", "push", QJsonObject{{"text", "stopmirror\r\n"}});
        QTRY_COMPARE_WITH_TIMEOUT(rtspRequests(peer, "TEARDOWN").size(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(button("btnMirrorStart")->text(), QStringLiteral("Share Screen"), 5000);
        QCOMPARE(page(), QStringLiteral("page_mirroring"));
    }

    // Every attempt fails at once (nothing on 51040): four attempts, the dialog from
    // the second on, then back to the receiver list.
    void reconnectionGivesUpAfterFourAttempts()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer, {"--set", "rtsp.mode=refuse"}));
        QVERIFY(connectToReceiver());
        PauseRecorder clock;
        platform::ScopedBackend<platform::Clock> useClock(&clock);
        // What the reconnecting dialog says while the chain runs (timers run during
        // the window's 1000 ms watch of the state channel).
        QStringList tips;
        // And how long the window's thread has waited for a processor, now and then.
        QList<QPair<qint64, qint64>> waits;
        QTimer watchDialog;
        connect(&watchDialog, &QTimer::timeout, this, [&] {
            waits << qMakePair(QDateTime::currentMSecsSinceEpoch(), owntime::runQueueWaitMs());
            ConnectingDialog *dialog = reconnectingDialog();
            const QString text = dialog->findChild<QLabel *>("label_middle")->text();
            if (dialog->isVisible() && (tips.isEmpty() || tips.last() != text))
                tips << text;
        });
        watchDialog.start(20);

        LatencyProbe probe;
        probe.start();
        const qint64 waitedBefore = owntime::runQueueWaitMs();
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(logCount("reconnect exit,because max reconnect time reached....") == 1, 40000);
        const qint64 waited = owntime::runQueueWaitMs() - waitedBefore;
        QTRY_COMPARE_WITH_TIMEOUT(page(), QStringLiteral("page_devicelist"), 5000);
        // The whole chain ran on timers: the window answered all along.
        VERIFY_WINDOW_ANSWERED(probe);
        QCOMPARE(clock.pauses(), QList<int>());
        QCOMPARE(logCount("onStreamError is  256"), 5);
        QCOMPARE(rtspRequests(peer, "TEARDOWN").size(), 0);
        QVERIFY(reconnectingDialog()->isHidden());
        // The first attempt is silent, the next three show 1, 2 and 3 of 3.
        QCOMPARE(tips, (QStringList{"Lost connection, trying to reconnect!Connecting: 1 (Total : 3)",
                                    "Lost connection, trying to reconnect!Connecting: 2 (Total : 3)",
                                    "Lost connection, trying to reconnect!Connecting: 3 (Total : 3)"}));
        // The first attempt follows the 1000 ms watch at once; each later one waits
        // until 4000 ms after the one before.
        const QList<int> sinceLast = loggedNumbers("reconnect interval time ");
        QCOMPARE(sinceLast.size(), 4);
        QVERIFY(sinceLast.at(0) >= 4000 || sinceLast.at(0) < 0);
        for (int i = 1; i < 4; ++i)
            QVERIFY2(sinceLast.at(i) >= 1000 && sinceLast.at(i) < 4000, qPrintable(QString::number(sinceLast.at(i))));
        const QList<qint64> starts = streamStarts();
        QCOMPARE(starts.size(), 5); // the user's start and four attempts
        QVERIFY(!starts.contains(-1));
        QVERIFY2(starts.at(1) - starts.at(0) >= 1000, qPrintable(QString::number(starts.at(1) - starts.at(0))));
        // Each pause is timed from the attempt before, which comes a little before that
        // stream's start line (the old stream is ended and the new one made first): so the
        // pause itself is checked from the moment the window planned it, and the stamps'
        // millisecond steps are the only slack. The plan is stamped a moment after its
        // time since the attempt was taken: the window's thread may have waited for a
        // processor in between.
        const QList<qint64> planned = loggedStamps(QStringLiteral("reconnect interval time "));
        QCOMPARE(planned.size(), 4);
        QVERIFY(!planned.contains(-1));
        for (int i = 2; i < 5; ++i) {
            const qint64 pause = starts.at(i) - planned.at(i - 1);
            const qint64 wanted = 4000 - sinceLast.at(i - 1);
            QVERIFY2(pause >= wanted - 2, qPrintable(QStringLiteral("%1 < %2").arg(pause).arg(wanted)));
            QVERIFY2(planned.at(i - 1) - starts.at(i - 1) <= sinceLast.at(i - 1) + 2 + waited,
                     qPrintable(QStringLiteral("%1 after the start, %2 since the attempt, %3 waited")
                                    .arg(planned.at(i - 1) - starts.at(i - 1))
                                    .arg(sinceLast.at(i - 1))
                                    .arg(waited)));
            const qint64 gap = starts.at(i) - starts.at(i - 1);
            QVERIFY2(gap < 4500, qPrintable(QString::number(gap)));
        }
        // The same pauses as the receiver saw them, which no reckoning of the window's can
        // bend: each attempt reaches it at least 4000 ms after the one before was taken,
        // which came just before that one's start line. The window's thread may have waited
        // for a processor between the two; that wait, measured around them (from the plan
        // of the pause that ended in that attempt to its start line), is the only slack.
        QList<qint64> syns; // a refused connect may be asked for more than once
        for (const QJsonValue &rec : peer.records("rtsp"))
            if (rec.toObject().value("kind").toString() == "refused")
                syns << qint64(rec.toObject().value("data").toObject().value("at").toDouble() * 1000);
        QList<qint64> reached; // when each stream start reached the receiver
        for (int i = 0; i < 5; ++i) {
            const auto first = std::find_if(syns.cbegin(), syns.cend(), [&](qint64 at) { return at >= starts.at(i) - 2; });
            QVERIFY2(first != syns.cend() && (i == 4 || *first < starts.at(i + 1)), qPrintable(QString::number(i)));
            reached << *first;
        }
        auto waitedAt = [&waits](qint64 at, bool before) {
            qint64 w = before ? 0 : waits.last().second;
            for (const auto &sample : waits) {
                if (before && sample.first <= at)
                    w = sample.second;
                if (!before && sample.first >= at)
                    return sample.second;
            }
            return w;
        };
        for (int i = 2; i < 5; ++i) {
            const qint64 spacing = reached.at(i) - starts.at(i - 1);
            const qint64 slack = waitedAt(starts.at(i - 1), false) - waitedAt(planned.at(i - 2), true);
            QVERIFY2(spacing >= 4000 - 2 - slack, qPrintable(QStringLiteral("attempt %1 reached the receiver %2 ms after "
                                                                           "the one before began, %3 ms waited")
                                                                .arg(i).arg(spacing).arg(slack)));
        }
    }

    // Cancel on the reconnecting dialog ends the chain at once, in the middle of its pause.
    void reconnectionCancelledDuringThePause()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer, {"--set", "rtsp.mode=refuse"}));
        QVERIFY(connectToReceiver());
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(reconnectingDialog()->isVisible(), 15000);
        const int startsBefore = streamStarts().size();
        LatencyProbe probe;
        probe.start();
        QTest::mouseClick(reconnectingDialog()->findChild<QPushButton *>("btn_ok"), Qt::LeftButton);
        QCOMPARE(page(), QStringLiteral("page_devicelist"));
        QVERIFY(reconnectingDialog()->isHidden());
        QTRY_COMPARE_WITH_TIMEOUT(logCount("reconnect exit,because user canceled...."), 1, 2000);
        // No attempt follows the cancel.
        QTest::qWait(5000);
        VERIFY_WINDOW_ANSWERED(probe);
        QCOMPARE(streamStarts().size(), startsBefore);
        QCOMPARE(page(), QStringLiteral("page_devicelist"));
    }

    // A receiver that keeps the stream control waiting: the stop returns at once, the
    // buttons wait for the stream's end and then offer the start again.
    void stopWhileTheReceiverKeepsUsWaiting_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("SETUP never answered") << "silent";
        QTest::newRow("heartbeat never answered") << "silent_options";
    }
    void stopWhileTheReceiverKeepsUsWaiting()
    {
        QFETCH(QString, mode);
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer, {"--set", "rtsp.mode=" + mode}));
        QVERIFY(connectToReceiver());
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QVERIFY(!peer.waitForRecords("rtsp", "request", 1, 10000).isEmpty());
        waitPastClickGuard();
        LatencyProbe probe;
        probe.start();
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QVERIFY(!button("btnMirrorStart")->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(button("btnMirrorStart")->text(), QStringLiteral("Share Screen"), 5000);
        VERIFY_WINDOW_ANSWERED(probe);
        QVERIFY(button("btnMirrorStart")->isEnabled());
        QCOMPARE(page(), QStringLiteral("page_mirroring"));
        QTRY_COMPARE_WITH_TIMEOUT(rtspRequests(peer, "TEARDOWN").size(), 1, 5000);
        // And the next start works as ever.
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QCOMPARE(button("btnMirrorStart")->text(), QStringLiteral("Stop Sharing"));
    }

    // Disconnecting from a receiver that never answers the goodbye: the list is back at
    // once, the link says goodbye and ends in the background.
    void disconnectFromASlowReceiver()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        QVERIFY(peer.set("control", "replies",
                         QJsonObject{{"/Connected", "success\r\n"},
                                     {"/GetServerProperty", "server_name=Slow Room&server_feature=0"},
                                     {"/HeartBeat", ""},
                                     {"/disConnected", ""}}));
        QVERIFY(connectToReceiver());
        LatencyProbe probe;
        probe.start();
        QTest::mouseClick(button("btnDisconnect"), Qt::LeftButton);
        QCOMPARE(page(), QStringLiteral("page_devicelist"));
        QTRY_VERIFY_WITH_TIMEOUT(logCount("desktop_connect_manager::doDisconnected") == 1, 8000);
        VERIFY_WINDOW_ANSWERED(probe);
        bool saidGoodbye = false;
        for (const QJsonValue &rec : peer.records("control"))
            saidGoodbye |= rec.toObject().value("data").toObject().value("verb").toString() == "/disConnected";
        QVERIFY(saidGoodbye);
        // The list works again: the same receiver can be picked at once.
        QVERIFY(connectToReceiver());
    }

    // The permission dialog cancelled while its link still connects (the receiver never
    // takes the connection in): the dialog goes at once and nothing is streamed.
    void permissionCancelledWhileConnecting()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer, {"--services", "discovery,control,state,rtsp,video,audio,input,permission", "--set",
                                     "permission.accept=stall"}));
        QVERIFY(peer.set("control", "replies", moderatorReplies()));
        QVERIFY(connectToReceiver());
        QTRY_COMPARE_WITH_TIMEOUT(button("btnMirrorStart")->text(), QStringLiteral("Request Sharing"), 10000);
        LatencyProbe probe;
        QWidget *dialog = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->inherits("DialogRequestMirror"))
                dialog = w;
        QVERIFY(dialog);
        modal::whenShown(dialog, [&] {
            QTimer::singleShot(300, dialog, [&] {
                probe.start();
                QTest::mouseClick(dialog->findChild<QPushButton *>("btn_mirror_request"), Qt::LeftButton);
            });
        });
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        VERIFY_WINDOW_ANSWERED(probe);
        QVERIFY(dialog->isHidden());
        QCOMPARE(button("btnMirrorStart")->text(), QStringLiteral("Request Sharing"));
        QTest::qWait(1000);
        QCOMPARE(rtspRequests(peer, "SETUP").size(), 0);
        VERIFY_WINDOW_ANSWERED(probe);
    }

    // No video encoder on this machine: the stream never reports itself started, the window
    // does not retry, and the user is told once.
    // The same for a desktop that gives no screen to capture (its user refused to share it).
    void localFailureIsSaidOnce_data()
    {
        QTest::addColumn<bool>("encoderMissing");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("message");
        QTest::newRow("no video encoder")
            << true << 261 << "The video encoder (H.264, libx264) is missing: the screen cannot be shared.";
        QTest::newRow("sharing the screen refused")
            << false << 262
            << "Sharing the screen was refused on this computer: the screen cannot be mirrored until the program is "
               "started again.";
    }
    void localFailureIsSaidOnce()
    {
        QFETCH(bool, encoderMissing);
        QFETCH(int, error);
        QFETCH(QString, message);
        std::unique_ptr<MissingVideoEncoder> missing(encoderMissing ? new MissingVideoEncoder : nullptr);
        platform::FakeScreen noScreen(0, 0);
        std::unique_ptr<platform::ScopedBackend<platform::Screen>> useScreen(
            encoderMissing ? nullptr : new platform::ScopedBackend<platform::Screen>(&noScreen));
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        QVERIFY(connectToReceiver());
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(logCount("onStreamError is  " + QString::number(error)), 1, 15000);
        // Longer than the first retry would take (a 1000 ms watch, then a new stream).
        QTest::qWait(3000);
        QCOMPARE(logCount("onStreamError is "), 1);
        QCOMPARE(logCount("reconnect interval time "), 0);
        QCOMPARE(streamStarts().size(), 1);
        QCOMPARE(rtspRequests(peer, "SETUP").size(), 2);
        QCOMPARE(rtspRequests(peer, "TEARDOWN").size(), 0);
        QCOMPARE(peer.records("video").size(), 0);
        QVERIFY(reconnectingDialog()->isHidden());
        QStringList shown;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<messageBox *>(w))
                if (box->isVisible())
                    shown << box->findChild<QLabel *>("label_middle")->text();
        QCOMPARE(shown, QStringList{message});
        QCOMPARE(page(), QStringLiteral("page_mirroring"));
        QCOMPARE(button("btnMirrorStart")->text(), QStringLiteral("Share Screen"));
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<messageBox *>(w))
                w->close();
    }

    // The stream breaks, the receiver comes back: the next attempt succeeds silently.
    void reconnectionSucceeds()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer, {"--set", "video.close_after=5"}));
        QVERIFY(connectToReceiver());
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(logCount("onStreamError is  259") == 1, 20000);
        QVERIFY(peer.set("video", "close_after", 0));
        QTRY_VERIFY_WITH_TIMEOUT(logCount("  Reconnect success....") == 1, 20000);
        QCOMPARE(page(), QStringLiteral("page_mirroring"));
        QCOMPARE(button("btnMirrorStart")->text(), QStringLiteral("Stop Sharing"));
        QVERIFY(reconnectingDialog()->isHidden());
        QCOMPARE(rtspRequests(peer, "SETUP").size(), 4);
        QCOMPARE(rtspRequests(peer, "TEARDOWN").size(), 0);
    }

    // The receiver's user ended the mirroring (a state message): no reconnection.
    void receiverUserEndedTheMirroring()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        QVERIFY(connectToReceiver());
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QVERIFY(!peer.waitForRecords("video", "packet", 3, 20000).isEmpty());
        QVERIFY(!peer.waitForRecords("state", "connect", 1, 10000).isEmpty());
        QCOMPARE(peer.call("state", "push", QJsonObject{{"text", "stop\r\n"}}).toInt(), 1);
        QTest::qWait(500);
        // Then the stream breaks: the control port goes away.
        QVERIFY(peer.stopService("rtsp"));
        QTRY_VERIFY_WITH_TIMEOUT(logCount("Movari is disconnected by user cutoff") == 1, 20000);
        QCOMPARE(page(), QStringLiteral("page_mirroring"));
        // The broken stream was asked to stop; the start comes back once it has ended.
        QTRY_COMPARE_WITH_TIMEOUT(button("btnMirrorStart")->text(), QStringLiteral("Share Screen"), 5000);
        QCOMPARE(rtspRequests(peer, "SETUP").size(), 2);
    }

    void disconnectWhileStreaming()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        QVERIFY(connectToReceiver());
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QVERIFY(!peer.waitForRecords("video", "packet", 3, 20000).isEmpty());
        QTest::mouseClick(button("btnDisconnect"), Qt::LeftButton);
        QCOMPARE(page(), QStringLiteral("page_devicelist"));
        // The stream and the link end on their own threads, soon after.
        QTRY_COMPARE_WITH_TIMEOUT(rtspRequests(peer, "TEARDOWN").size(), 1, 5000);
        const auto saidGoodbye = [&] {
            for (const QJsonValue &rec : peer.records("control"))
                if (rec.toObject().value("data").toObject().value("verb").toString() == "/disConnected")
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(saidGoodbye(), 5000);
    }

    void closeWhileStreaming()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        QVERIFY(connectToReceiver());
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QVERIFY(!peer.waitForRecords("video", "packet", 3, 20000).isEmpty());
        delete mWindow;
        mWindow = nullptr;
        QCOMPARE(rtspRequests(peer, "TEARDOWN").size(), 1);
        // The window's end waits for the link's goodbye (a signal ends the program this way too).
        const auto saidGoodbye = [&] {
            for (const QJsonValue &rec : peer.records("control"))
                if (rec.toObject().value("data").toObject().value("verb").toString() == "/disConnected")
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(saidGoodbye(), 2000);
    }
};

QTEST_MAIN(TestMirroring)
#include "tst_mirroring.moc"
