// The control link to Windows receivers (TCP 52040) against the simulated
// receiver: the exact request bytes, the status codes on each failure, the
// pushed-line table, the heartbeat rhythm and the silence that ends the link.
#include "core/settings/settings.h"
#include "core/link/connectstatus.h"
#include "core/link/desktop_connect_manager.h"
#include "linktestutil.h"
#include "platform/fake/fake_clock.h"
#include "receiverpeer.h"
#include "testenv.h"

#include <QTcpSocket>
#include <QJsonArray>
#include <QtTest>

#include <memory>

using linktest::Recorder;

namespace {

// Takes a desktop_connect_manager through start-up, heartbeats, pushed lines and the ways it can
// end, and compares the signals in the Recorder with the requests the receiver kept. Tests that
// need special replies, delays or limits set them between startPeer() and startLink(). One
// Recorder serves the entire run and init() empties it, because the rows of pushedLines() share
// one link that stays connected to it; the other tests get a receiver of their own. The heartbeat
// test swaps the clock, so that it can stop time just short of the interval.
const QString kService = QStringLiteral("control");
// Outside Latin-1 as well as inside it: UTF-8 in "/Connected", '?' in the others.
const QString kName = QStringLiteral("Büro 会议室");
const QByteArray kNameUtf8 = kName.toUtf8();
// In Latin-1, ü is the single byte fc, and the three Chinese characters have no form there, so
// each becomes a question mark. The hex escape ends before the r because r is not a hex digit; a
// letter from a to f in that place would be taken into it.
const QByteArray kNameLatin1 = QByteArray("B\xfcro ???");

} // namespace

class TestControlLink : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void mainPath();
    void failures_data();
    void failures();
    void pushedLines_data();
    void pushedLines();
    void linkEndingLines_data();
    void linkEndingLines();
    void silenceEndsLink();
    void receiverClosesLink();
    void heartbeatFollowsTickCount_data();
    void heartbeatFollowsTickCount();
    void authAndPreviewUrl();

private:
    bool startPeer(const QStringList &extra = {});
    void startLink();
    void stopLink();

    std::unique_ptr<ReceiverPeer> peer;
    std::unique_ptr<desktop_connect_manager> link;
    std::unique_ptr<Recorder> recorder;
};

// The pushed-line rows share one link: each row clears the record and ends with a
// sentinel, and stopping a link takes up to a whole pass.
static bool sharesLink()
{
    // Qt Test runs init() and cleanup() around every data row, and the function name it gives here
    // is the same for all rows. This text has to follow if pushedLines() is renamed, or each row
    // would start a link of its own.
    return QLatin1String(QTest::currentTestFunction()) == QLatin1String("pushedLines");
}

void TestControlLink::initTestCase()
{
    // Created once and not in init(): a new Recorder between rows would cut the signal connections
    // of the shared link.
    recorder = std::make_unique<Recorder>();
}

void TestControlLink::init()
{
    if (!sharesLink()) {
        // Also clears away what pushedLines() left running, since cleanup() spares it. The link
        // goes before the peer, so that its goodbye still has a receiver to reach.
        stopLink();
        peer.reset();
    }
    // Set again for each test because mainPath() changes the name.
    setClientName(kName);
    recorder->events.clear();
}

void TestControlLink::cleanup()
{
    if (!sharesLink()) {
        stopLink();
        peer.reset();
    }
}

void TestControlLink::cleanupTestCase()
{
    // Needed when pushedLines() is the last function to run, as its shared link outlives its own
    // cleanup().
    stopLink();
    peer.reset();
}

bool TestControlLink::startPeer(const QStringList &extra)
{
    peer = std::make_unique<ReceiverPeer>();
    return peer->start(QStringList{QStringLiteral("--services"), kService} + extra);
}

void TestControlLink::startLink()
{
    link = std::make_unique<desktop_connect_manager>(peer->address());
    connect(link.get(), &desktop_connect_manager::report_status, recorder.get(), &Recorder::status);
    connect(link.get(), &desktop_connect_manager::report_server_property, recorder.get(), &Recorder::property);
    connect(link.get(), &desktop_connect_manager::report_change_server, recorder.get(), &Recorder::changeServer);
    connect(link.get(), &desktop_connect_manager::report_download_file, recorder.get(), &Recorder::download);
    link->start();
}

// Does nothing without a link, so init(), cleanup() and the tests can call it in any state, even
// twice in a row.
void TestControlLink::stopLink()
{
    if (!link)
        return;
    link->stop();
    link.reset();
}

void TestControlLink::mainPath()
{
    QVERIFY(startPeer());
    startLink();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses(), (QList<int>{CONNECT_STATUS_CONNECTING, CONNECT_STATUS_CONNECTED}),
                              10000);

    // The property text reaches the window before it learns that the link is up.
    QCOMPARE(recorder->events.size(), 3);
    // Index 1 lies between the two statuses: 0 is connecting and 2 is connected.
    QCOMPARE(recorder->events.at(1).first, QStringLiteral("property"));
    QVERIFY(recorder->events.at(1).second.startsWith(QStringLiteral("server_name=Simulated Room&")));

    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, QStringLiteral("/Connected")),
             QList<QByteArray>{"/Connected\r\n" + kNameUtf8 + "\r\n0\r\n"}, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, QStringLiteral("/GetServerProperty")),
             QList<QByteArray>{"/GetServerProperty\r\n" + kNameLatin1 + "\r\n"}, 5000);
    QVERIFY(linktest::waitForRequests(*peer, kService, QStringLiteral("/HeartBeat"), 2, 10000));
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, QStringLiteral("/HeartBeat")).first(),
             "/HeartBeat\r\n" + kNameLatin1 + "\r\n", 5000);

    // The name is read for every request: a rename shows in the next heartbeat.
    setClientName(QStringLiteral("Second name"));
    const int before = linktest::requests(*peer, kService, QStringLiteral("/HeartBeat")).size();
    // Waits for two more, not one: the next heartbeat may have been built before the rename, the
    // one after it cannot. With before at 3, the fifth or a later one is checked.
    QVERIFY(linktest::waitForRequests(*peer, kService, QStringLiteral("/HeartBeat"), before + 2, 10000));
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, QStringLiteral("/HeartBeat")).last(),
             QByteArray("/HeartBeat\r\nSecond name\r\n"), 5000);

    // Stopping says goodbye and reports nothing.
    stopLink();
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, QStringLiteral("/disConnected")),
             QList<QByteArray>{"/disConnected\r\nSecond name\r\n"}, 5000);
    linktest::settle(200);
    QCOMPARE(recorder->statuses(), (QList<int>{CONNECT_STATUS_CONNECTING, CONNECT_STATUS_CONNECTED}));
    QVERIFY(linktest::requests(*peer, kService).last().startsWith("/disConnected"));
}

void TestControlLink::failures_data()
{
    QTest::addColumn<QStringList>("peerArgs");
    QTest::addColumn<QJsonObject>("replies");
    QTest::addColumn<QJsonObject>("delays");
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<bool>("askedProperty");
    // Read only for rows that end in a failure. A connected link is stopped by the test itself, so
    // false in those rows says nothing about a goodbye.
    QTest::addColumn<bool>("saidGoodbye");

    const QJsonObject none;
    const QList<int> failed{CONNECT_STATUS_CONNECTING, CONNECT_STATUS_CONNECT_FAILED};
    const QList<int> up{CONNECT_STATUS_CONNECTING, CONNECT_STATUS_CONNECTED};
    const QList<int> noProperty{CONNECT_STATUS_CONNECTING, CONNECT_STATUS_PROPERTY_FAILED};

    // The word refuse is a marker for failures(), which then stops the service instead of passing
    // the word to the receiver.
    QTest::newRow("refused") << QStringList{QStringLiteral("refuse")} << none << none << failed << false << false;
    QTest::newRow("connect never completes")
        << QStringList{QStringLiteral("--set"), QStringLiteral("control.accept=stall")} << none << none << failed
        << false << false;
    QTest::newRow("connect completes within 4000 ms")
        << QStringList{QStringLiteral("--set"), QStringLiteral("control.accept=stall"), QStringLiteral("--set"),
                       QStringLiteral("control.stall_ms=1500")}
        << none << none << up << true << false;
    QTest::newRow("/Connected refused")
        << QStringList() << QJsonObject({{"/Connected", "failed\r\n"}}) << none << failed << false << false;
    // A null reply makes the receiver stay silent for that verb, whereas failed in the row above
    // is an answer that is turned down.
    QTest::newRow("/Connected unanswered")
        << QStringList() << QJsonObject({{"/Connected", QJsonValue()}}) << none << failed << false << false;
    // The link waits 3000 ms for this answer: 3600 misses that by 600, and the 2200 of the next
    // row makes it with 800 to spare. Keep such gaps, or a slow machine may tip a row over.
    QTest::newRow("/Connected answered after 3000 ms")
        << QStringList() << none << QJsonObject({{"/Connected", 3600}}) << failed << false << false;
    QTest::newRow("/Connected answered late but in time")
        << QStringList() << none << QJsonObject({{"/Connected", 2200}}) << up << true << false;
    QTest::newRow("\"success\" is case-sensitive")
        << QStringList() << QJsonObject({{"/Connected", "SUCCESS\r\n"}}) << none << failed << false << false;
    // Here /Connected has been accepted, so the link says goodbye when the property does not come;
    // the failures above end without one.
    QTest::newRow("property unanswered")
        << QStringList() << QJsonObject({{"/GetServerProperty", QJsonValue()}}) << none << noProperty << true << true;
    // The wait for the property is 2000 ms: 2700 misses it and the 1300 of the next row makes it,
    // each by 700.
    QTest::newRow("property answered after 2000 ms")
        << QStringList() << none << QJsonObject({{"/GetServerProperty", 2700}}) << noProperty << true << true;
    QTest::newRow("property answered late but in time")
        << QStringList() << none << QJsonObject({{"/GetServerProperty", 1300}}) << up << true << false;
}

void TestControlLink::failures()
{
    QFETCH(QStringList, peerArgs);
    QFETCH(QJsonObject, replies);
    QFETCH(QJsonObject, delays);
    QFETCH(QList<int>, statuses);
    QFETCH(bool, askedProperty);
    QFETCH(bool, saidGoodbye);

    const bool refuse = peerArgs == QStringList{QStringLiteral("refuse")};
    QVERIFY(startPeer(refuse ? QStringList() : peerArgs));
    if (refuse)
        QVERIFY(peer->stopService(kService));
    if (!replies.isEmpty()) {
        // The row's entries are laid over a full table, so that verbs the row does not name keep
        // an answer. In the row "property unanswered", /Connected still gets success and the link
        // comes as far as asking for the property.
        QJsonObject all{{"/Connected", "success\r\n"},
                          {"/GetServerProperty", "server_name=R&server_resolution=1x1"},
                          {"/HeartBeat", "success\r\n"},
                          {"/disConnected", "success\r\n"}};
        for (auto it = replies.begin(); it != replies.end(); ++it)
            all.insert(it.key(), it.value());
        QVERIFY(peer->set(kService, QStringLiteral("replies"), all));
    }
    if (!delays.isEmpty())
        QVERIFY(peer->set(kService, QStringLiteral("delay_ms"), delays));

    startLink();
    // Waits for the number of statuses and compares them afterwards, so a wrong code fails at once
    // instead of after 15 s.
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses().size(), statuses.size(), 15000);
    QCOMPARE(recorder->statuses(), statuses);

    if (statuses.last() == CONNECT_STATUS_CONNECTED) {
        stopLink();
    } else {
        // A link that failed ends by itself; stop() then returns at once.
        QTRY_VERIFY_WITH_TIMEOUT(!link->isRunning(), 10000);
        stopLink();
        if (saidGoodbye)
            QVERIFY(linktest::waitForRequests(*peer, kService, QStringLiteral("/disConnected"), 1, 5000));
        // Gives a late status or heartbeat time to appear, so that the checks below can show there
        // was none.
        linktest::settle(300);
        QCOMPARE(recorder->statuses(), statuses);
        QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, QStringLiteral("/disConnected")).size(), saidGoodbye ? 1 : 0, 5000);
        QVERIFY(linktest::requests(*peer, kService, QStringLiteral("/HeartBeat")).isEmpty());
    }
    // It is the request that counts, not its answer: the value is true even where the property
    // stayed unanswered.
    QCOMPARE(!linktest::requests(*peer, kService, QStringLiteral("/GetServerProperty")).isEmpty(), askedProperty);
}

void TestControlLink::pushedLines_data()
{
    QTest::addColumn<QString>("pushed");
    QTest::addColumn<QStringList>("expected"); // "kind=value" in order

    // The rows are built before a peer need exist, so its address is not known here; pushedLines()
    // puts it in place of this word.
    const QString rx = QStringLiteral("RECEIVER");
    QTest::newRow("startmirror") << "startmirror\r\n" << QStringList{"status=6"};
    QTest::newRow("capitals") << "STARTMIRROR\r\n" << QStringList{"status=6"};
    QTest::newRow("mixed case stop") << "StopMirror\r\n" << QStringList{"status=7"};
    QTest::newRow("property line")
        << "server_name=Other&server_resolution=1280x720\r\n"
        << QStringList{"property=server_name=Other&server_resolution=1280x720"};
    // The start command inside a property line takes over: status 6 is reported and no property
    // signal comes.
    QTest::newRow("property line asking to start") << "server_name=X&cmd=startmirror\r\n"
                                                   << QStringList{"status=6"};
    QTest::newRow("change server") << "change_connect_server=10.9.8.7\r\n" << QStringList{"change=10.9.8.7"};
    QTest::newRow("change server, cut at the second =") << "Change_Connect_Server=10.9.8.7=port\r\n"
                                                          << QStringList{"change=10.9.8.7"};
    QTest::newRow("change server to a host name") << "change_connect_server=evil.example.com\r\n" << QStringList{};
    // An address part ends at 255, so no signal is expected. With the host name and blank rows
    // this shows that the text after the = must be a plain IPv4 address as it stands, without
    // trimming.
    QTest::newRow("change server out of range") << "change_connect_server=10.0.0.256\r\n" << QStringList{};
    QTest::newRow("change server with blanks") << "change_connect_server= 10.0.0.1\r\n" << QStringList{};
    QTest::newRow("change server without =") << "change_connect_server\r\n" << QStringList{};
    QTest::newRow("download") << "downloadfile=files/report.pdf\r\n"
                              << QStringList{"download=http://" + rx + ":8000/files/report.pdf"};
    QTest::newRow("download, cut at the second =") << "downloadfile=get?id=7\r\n"
                                                   << QStringList{"download=http://" + rx + ":8000/get?id"};
    QTest::newRow("download without =") << "downloadfile\r\n" << QStringList{};
    // One block may carry several commands. They are reported in the order of their lines, and the
    // empty lines between them leave no trace.
    QTest::newRow("several lines, empty ones skipped")
        << "startmirror\r\n\r\n\r\nstopmirror\r\nchange_connect_server=1.2.3.4\r\n"
        << QStringList{"status=6", "status=7", "change=1.2.3.4"};
    QTest::newRow("heartbeat answers ignored") << "success\r\nsuccess\r\n" << QStringList{};
    // What follows the zero byte is not handled: stopmirror would have added status=7.
    QTest::newRow("zero byte ends the block") << QStringLiteral("startmirror\r\n") + QChar(0) + "stopmirror\r\n"
                                              << QStringList{"status=6"};
    // The last line of a block counts even without a line end, once the wait for the rest of it is
    // over.
    QTest::newRow("line without CRLF") << "stopmirror" << QStringList{"status=7"};
    // \x01 marks where the receiver's text is cut into two sends.
    QTest::newRow("line cut by TCP") << "startmir\x01ror\r\n" << QStringList{"status=6"};
    // The cut falls inside the CRLF pair, and the first line must be neither lost nor reported
    // twice.
    QTest::newRow("cut between CR and LF") << "stopmirror\r\x01\nstartmirror\r\n"
                                            << QStringList{"status=7", "status=6"};
    // Lines are split at CRLF, so the lone LF stays at the end of the address and makes it
    // invalid.
    QTest::newRow("change server with a line end after the address")
        << "change_connect_server=10.0.0.1\n\r\n" << QStringList{};
}

void TestControlLink::pushedLines()
{
    QFETCH(QString, pushed);
    QFETCH(QStringList, expected);

    // The first row starts the receiver and the link, and later rows reuse them. A link that ended
    // in an earlier row is replaced, so that one failure does not spoil the rest.
    if (!link || !link->isRunning()) {
        stopLink();
        QVERIFY(startPeer());
        startLink();
        QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses().size(), 2, 10000);
        QCOMPARE(recorder->statuses().last(), int(CONNECT_STATUS_CONNECTED));
        recorder->events.clear();
    }

    if (pushed.contains(QChar(1))) {
        // The rest must follow within the link's wait for it (100 ms). On a busy machine the
        // receiver itself may be held up between its sends: such a try proves nothing, and
        // the cut is sent again.
        for (int attempt = 0;; ++attempt) {
            // Drops what an earlier try caused, so that the result is judged from the last try
            // alone.
            recorder->events.clear();
            QCOMPARE(peer->call(kService, QStringLiteral("push"),
                                QJsonObject{{QStringLiteral("pieces"), QJsonArray::fromStringList(pushed.split(QChar(1)))},
                                            {QStringLiteral("gap_ms"), 5}})
                         .toInt(),
                     1);
            // After ten tries, attempts 0 to 9, the last one is judged as it is, so the loop ends
            // on a busy machine too.
            if (peer->call(kService, QStringLiteral("last_spread_ms")).toDouble() < 100 || attempt == 9)
                break;
            linktest::settle(300);
        }
    } else {
        QCOMPARE(peer->call(kService, QStringLiteral("push"),
                            QJsonObject{{QStringLiteral("hex"), QString::fromLatin1(pushed.toUtf8().toHex())}})
                     .toInt(),
                 1);
    }
    // A second block marks the end of what the first one caused.
    linktest::settle(300);
    // The 300 ms before this push exceed the link's 100 ms wait for the rest of a line. Sent
    // sooner, the sentinel could be joined to an open line: stopmirror would become
    // stopmirrorserver_name=sentinel.
    peer->call(kService, QStringLiteral("push"), QJsonObject{{QStringLiteral("text"), "server_name=sentinel\r\n"}});
    QTRY_VERIFY_WITH_TIMEOUT(recorder->indexOf(QStringLiteral("property"), QStringLiteral("server_name=sentinel")) >= 0,
                             10000);

    QStringList got;
    // For startmirror the record holds status 6 and then the sentinel, so got is status=6. A row
    // that expects nothing passes when the sentinel is the first event.
    for (const auto &e : recorder->events) {
        if (e.second == QLatin1String("server_name=sentinel"))
            break;
        got << e.first + QLatin1Char('=') + e.second;
    }
    expected.replaceInStrings(QStringLiteral("RECEIVER"), peer->address());
    QCOMPARE(got, expected);
    QVERIFY(link->isRunning());
}

void TestControlLink::linkEndingLines_data()
{
    QTest::addColumn<QString>("pushed");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("disconnect") << "disconnect\r\n" << QStringList{"status=4"};
    // The startmirror line must not add status=6: the rest of the block is dropped once the link
    // is to end.
    QTest::newRow("capitals, later lines not handled") << "DISCONNECT\r\nstartmirror\r\n" << QStringList{"status=4"};
    QTest::newRow("earlier lines handled") << "stopmirror\r\nDisConnect\r\n" << QStringList{"status=7", "status=4"};
    // The file name contains disconnect, and that word wins over the download command, so the link
    // ends and no download is reported.
    QTest::newRow("download of a file named disconnect") << "downloadfile=disconnect.txt\r\n"
                                                          << QStringList{"status=4"};
}

void TestControlLink::linkEndingLines()
{
    QFETCH(QString, pushed);
    QFETCH(QStringList, expected);

    QVERIFY(startPeer());
    startLink();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses().size(), 2, 10000);
    recorder->events.clear();

    peer->call(kService, QStringLiteral("push"), QJsonObject{{QStringLiteral("text"), pushed}});
    QVERIFY(linktest::waitForRequests(*peer, kService, QStringLiteral("/disConnected"), 1, 10000));
    QTRY_VERIFY_WITH_TIMEOUT(!link->isRunning(), 10000);
    // The link has ended, so no sentinel can mark the end of its signals; a short wait lets the
    // queued ones arrive instead.
    linktest::settle(200);

    QStringList got;
    for (const auto &e : recorder->events)
        got << e.first + QLatin1Char('=') + e.second;
    QCOMPARE(got, expected);
}

void TestControlLink::silenceEndsLink()
{
    // Six heartbeats are answered, then the receiver falls silent.
    const int answered = 6;
    QVERIFY(startPeer());
    QVERIFY(peer->set(kService, QStringLiteral("reply_limit"), QJsonObject{{"/HeartBeat", answered}}));
    startLink();
    // The third status comes after about eleven heartbeats, one second apart, hence the long
    // limit.
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses().size(), 3, 30000);
    QCOMPARE(recorder->statuses(), (QList<int>{CONNECT_STATUS_CONNECTING, CONNECT_STATUS_CONNECTED,
                                               CONNECT_STATUS_DISCONNECTED}));
    QVERIFY(linktest::waitForRequests(*peer, kService, QStringLiteral("/disConnected"), 1, 5000));

    // Answered heartbeats kept the link up past the silence limit; the silent ones
    // ended it at the tenth count (one per heartbeat sent, one per empty pass).
    const int heartbeats = linktest::requests(*peer, kService, QStringLiteral("/HeartBeat")).size();
    const int unanswered = heartbeats - answered;
    // Silent passes count twice (heartbeat and empty wait): the tenth count comes with the fifth.
    QCOMPARE(unanswered, 5);
}

void TestControlLink::receiverClosesLink()
{
    QVERIFY(startPeer());
    QVERIFY(peer->set(kService, QStringLiteral("close_after"), QJsonObject{{"/HeartBeat", 2}}));
    startLink();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses().size(), 3, 15000);
    // A closed connection gives the same code as silence does.
    QCOMPARE(recorder->statuses().last(), int(CONNECT_STATUS_DISCONNECTED));
    QTRY_VERIFY_WITH_TIMEOUT(!link->isRunning(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, QStringLiteral("/HeartBeat")).size(), 2, 5000);
}

void TestControlLink::heartbeatFollowsTickCount_data()
{
    QTest::addColumn<uint>("start");
    QTest::newRow("ordinary count") << uint(5000);
    // This start lies 512 ms before the 32-bit count wraps. After 999 ms the clock reads 487 and
    // after 1000 ms it reads 488, both below the start, so the interval comes out right only as an
    // unsigned difference.
    QTest::newRow("across the wrap") << uint(0xFFFFFE00u);
}

void TestControlLink::heartbeatFollowsTickCount()
{
    QFETCH(uint, start);
    platform::FakeClock clock(start);
    platform::ScopedBackend<platform::Clock> useClock(&clock);

    QVERIFY(startPeer());
    startLink();
    QVERIFY(linktest::waitForRequests(*peer, kService, QStringLiteral("/HeartBeat"), 1, 10000));

    // The clock stands still: no further heartbeat however long the link waits.
    linktest::settle(1500);
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, QStringLiteral("/HeartBeat")).size(), 1, 5000);
    clock.advance(999);
    // Real time for the link to look at the clock: 999 ms is one short of the interval, so the
    // count must stay at 1.
    linktest::settle(1300);
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, QStringLiteral("/HeartBeat")).size(), 1, 5000);
    clock.advance(1);
    QVERIFY(linktest::waitForRequests(*peer, kService, QStringLiteral("/HeartBeat"), 2, 3000));
    QCOMPARE(recorder->statuses(), (QList<int>{CONNECT_STATUS_CONNECTING, CONNECT_STATUS_CONNECTED}));
    // Stopped here and not left to cleanup(), which runs after the local clock is gone.
    stopLink();
}

void TestControlLink::authAndPreviewUrl()
{
    QVERIFY(startPeer());
    // This manager is not started: the test calls sendAuth() itself on a socket it opened, so no
    // other request comes between.
    desktop_connect_manager manager(peer->address());
    QCOMPARE(manager.previewUrl(), QStringLiteral("http://") + peer->address() + QStringLiteral(":8000/preview"));

    QTcpSocket socket;
    socket.connectToHost(peer->address(), desktop_connect_manager::kPort);
    QVERIFY(socket.waitForConnected(4000));
    manager.setAuthText(QStringLiteral("tökén"));
    QVERIFY(manager.sendAuth(&socket));
    // The token stands before the name, and both are sent in Latin-1: ö is f6 and é is e9.
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, QStringLiteral("/auth")),
             QList<QByteArray>{"/auth\r\nt\xf6k\xe9n\r\n" + kNameLatin1 + "\r\n"}, 5000);

    // The first call returned true on the receiver's usual reply. The same socket is used again to
    // show that the result follows the answer, not the mere sending.
    QVERIFY(peer->set(kService, QStringLiteral("replies"), QJsonObject{{"/auth", "denied\r\n"}}));
    QVERIFY(!manager.sendAuth(&socket));
}

QTEST_GUILESS_MAIN(TestControlLink)
#include "tst_control_link.moc"
