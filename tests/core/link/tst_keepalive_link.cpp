// The keep-alive link to other receivers (TCP 8121) against the simulated
// receiver: the request bytes, the status codes, that a receiver that never
// answers or closes the link is noticed, and that one that answered once is
// kept however quiet it becomes.
#include "core/settings/settings.h"
#include "core/link/connectstatus.h"
#include "core/link/desktop_connect_manager_android.h"
#include "linktestutil.h"
#include "platform/fake/fake_clock.h"
#include "receiverpeer.h"

#include <QtTest>

#include <memory>

using linktest::Recorder;

namespace {
const QString kService = QStringLiteral("keepalive");
const QString kVerb = QStringLiteral("GETPASSWORDCONFIG");
// The full expected history of a link that came up and went down. Tests compare the whole recorded
// list with it, so a repeated, missing or reordered status fails as surely as a wrong one.
const QList<int> kUpThenDown{CONNECT_STATUS_CONNECTING, CONNECT_STATUS_CONNECTED, CONNECT_STATUS_DISCONNECTED};
} // namespace

// Qt Test calls init() before and cleanup() after each test and each data row, so a row starts
// with a fresh recorder and with no peer or link. The tests start the peer first, since the link
// takes its address, and may set the peer's behaviour before startLink() so that it holds from the
// first keep-alive.
class TestKeepAliveLink : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void mainPath();
    void noConnection_data();
    void noConnection();
    void receiverGoesQuiet();
    void anAnswerKeepsTheLinkUp_data();
    void anAnswerKeepsTheLinkUp();
    void receiverCloses();
    void keepAliveFollowsTickCount();

private:
    bool startPeer(const QStringList &extra = {});
    void startLink();

    std::unique_ptr<ReceiverPeer> peer;
    std::unique_ptr<desktop_connect_manager_android> link;
    std::unique_ptr<Recorder> recorder;
};

void TestKeepAliveLink::init()
{
    // The name mixes a Latin-1 letter with two characters outside Latin-1, so mainPath() can check
    // both cases in the bytes sent.
    setClientName(QStringLiteral("Tablet Ünit 平板"));
    recorder = std::make_unique<Recorder>();
}

void TestKeepAliveLink::cleanup()
{
    // A failed QVERIFY leaves the test early, possibly before startLink(), so link may still be
    // null here.
    if (link)
        link->stop();
    // The link is destroyed before the peer, so it does not outlive the receiver it talks to.
    link.reset();
    peer.reset();
}

// Hands the outcome back instead of checking it here, so the caller's QVERIFY ends the test
// itself.
bool TestKeepAliveLink::startPeer(const QStringList &extra)
{
    peer = std::make_unique<ReceiverPeer>();
    return peer->start(QStringList{QStringLiteral("--services"), kService} + extra);
}

void TestKeepAliveLink::startLink()
{
    link = std::make_unique<desktop_connect_manager_android>(peer->address());
    // Connected before start(), otherwise the CONNECTING status could be missed.
    connect(link.get(), &desktop_connect_manager_android::report_status_signal, recorder.get(), &Recorder::status);
    link->start();
}

void TestKeepAliveLink::mainPath()
{
    QVERIFY(startPeer());
    startLink();
    // Three keep-alives prove that the link goes on past its first exchange; by then exactly two
    // statuses may have been reported.
    QVERIFY(linktest::waitForRequests(*peer, kService, kVerb, 3, 10000));
    QCOMPARE(recorder->statuses(), (QList<int>{CONNECT_STATUS_CONNECTING, CONNECT_STATUS_CONNECTED}));
    // The Ü goes out as the single Latin-1 byte DC, and each of the two characters Latin-1 lacks
    // becomes a question mark. The hex escape ends at the n, which is no hex digit.
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService).first(), QByteArray("GETPASSWORDCONFIG\r\nTablet \xdcnit ??\r\n"), 5000);

    // Stopping reports 4 (the receiver is not told: this port has no farewell).
    link->stop();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses(), kUpThenDown, 5000);
    for (const QByteArray &request : linktest::requests(*peer, kService))
        QVERIFY(request.startsWith("GETPASSWORDCONFIG\r\n"));
    QCOMPARE(linktest::countKind(*peer, kService, QStringLiteral("data")), 0);
}

void TestKeepAliveLink::noConnection_data()
{
    QTest::addColumn<QStringList>("peerArgs");
    QTest::newRow("refused") << QStringList();
    QTest::newRow("connect never completes")
        << QStringList{QStringLiteral("--set"), QStringLiteral("keepalive.accept=stall")};
}

void TestKeepAliveLink::noConnection()
{
    QFETCH(QStringList, peerArgs);
    QVERIFY(startPeer(peerArgs));
    // No extra arguments marks the "refused" row. The peer has to start normally first to have an
    // address; then its service is stopped, before the link tries to connect.
    if (peerArgs.isEmpty())
        QVERIFY(peer->stopService(kService));
    startLink();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses(),
                              (QList<int>{CONNECT_STATUS_CONNECTING, CONNECT_STATUS_CONNECT_FAILED}), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!link->isRunning(), 5000);
    // Stopping a link that has already ended by itself must not add a DISCONNECTED: the list stays
    // at two.
    link->stop();
    QCOMPARE(recorder->statuses().size(), 2);
}

void TestKeepAliveLink::receiverGoesQuiet()
{
    QVERIFY(startPeer());
    QVERIFY(peer->set(kService, QStringLiteral("silent"), true));
    startLink();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses(), kUpThenDown, 30000);
    // The link ends here without a call to stop().
    QTRY_VERIFY_WITH_TIMEOUT(!link->isRunning(), 5000);

    // Each silent pass counts twice (its keep-alive and its empty wait): the tenth count
    // comes with the fifth keep-alive.
    QCOMPARE(linktest::requests(*peer, kService, kVerb).size(), 5);
}

void TestKeepAliveLink::anAnswerKeepsTheLinkUp_data()
{
    QTest::addColumn<int>("answered");
    QTest::newRow("the first keep-alive only") << 1;
    QTest::newRow("a few, then silence") << 4;
}

void TestKeepAliveLink::anAnswerKeepsTheLinkUp()
{
    QFETCH(int, answered);
    QVERIFY(startPeer());
    // The peer answers only this many keep-alives. With 1 the test waits for 9 requests, with 4
    // for 12, so in both rows eight go unanswered, three more than the five that end a link
    // without any answer.
    QVERIFY(peer->set(kService, QStringLiteral("reply_limit"), QJsonObject{{kVerb, answered}}));
    startLink();
    // Well past the five silent passes that end a link nobody ever answered.
    QVERIFY(linktest::waitForRequests(*peer, kService, kVerb, answered + 8, 20000));
    QVERIFY(link->isRunning());
    QCOMPARE(recorder->statuses(), (QList<int>{CONNECT_STATUS_CONNECTING, CONNECT_STATUS_CONNECTED}));
    link->stop();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses(), kUpThenDown, 5000);
}

void TestKeepAliveLink::receiverCloses()
{
    QVERIFY(startPeer());
    // The peer closes the connection at the third keep-alive. The final count of exactly 3 shows
    // that no further one reached it.
    QVERIFY(peer->set(kService, QStringLiteral("close_after"), QJsonObject{{kVerb, 3}}));
    startLink();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses(), kUpThenDown, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!link->isRunning(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, kVerb).size(), 3, 5000);
}

void TestKeepAliveLink::keepAliveFollowsTickCount()
{
    // The count starts 256 ms before it wraps at 2^32. Advancing it by 1000 leaves it at 744, so a
    // plain comparison of old and new values would see time run backwards, while the unsigned
    // difference is still 1000.
    platform::FakeClock clock(0xFFFFFF00u);
    // Installed before startLink(), so that the first keep-alive is already timed by the fake
    // clock.
    platform::ScopedBackend<platform::Clock> useClock(&clock);
    QVERIFY(startPeer());
    startLink();
    QVERIFY(linktest::waitForRequests(*peer, kService, kVerb, 1, 10000));
    // Real time passes while the fake clock stands still. The count must stay at 1, which shows
    // that the interval is taken from the tick count.
    linktest::settle(1500);
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, kVerb).size(), 1, 5000);
    clock.advance(1000); // across the wrap of the tick count
    QVERIFY(linktest::waitForRequests(*peer, kService, kVerb, 2, 3000));
    QCOMPARE(recorder->statuses(), (QList<int>{CONNECT_STATUS_CONNECTING, CONNECT_STATUS_CONNECTED}));
}

// Runs the tests under a QCoreApplication, without a GUI. The .moc include below is needed because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestKeepAliveLink)
#include "tst_keepalive_link.moc"
