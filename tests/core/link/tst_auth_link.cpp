// The permission link (TCP 53000) against the simulated receiver: the request
// bytes, the answer table, the 20 s wait for a first answer and staying
// connected after "allowed".
#include "core/settings/settings.h"
#include "core/link/desktop_auth_thread.h"
#include "linktestutil.h"
#include "platform/fake/fake_clock.h"
#include "receiverpeer.h"

#include <QtTest>

#include <memory>

using linktest::Recorder;

namespace {
// Runs a desktop_auth_thread against a simulated receiver and judges it from both ends: the
// signals it emits, gathered in a Recorder, and the request bytes the receiver kept. A test calls
// startPeer() first, because the link is built from the peer's address, and then startLink().
// Signals reach the Recorder while the event loop runs, so the tests wait with QTRY macros,
// waitForRequests() or settle() instead of blocking. To show that something was not reported, they
// let time pass or push a sentinel and look at what came before it.
const QString kService = QStringLiteral("permission");
const QString kName = QStringLiteral("Laptop Ärger 笔记本");
// Has to stay below kName: objects at namespace scope in one file are initialised in the order
// they are defined, and this one reads kName.
const QByteArray kNameUtf8 = kName.toUtf8();

// Builds a whole request of three lines, each ended by CRLF: the verb, the client name in UTF-8
// and the word hello. It is compared byte for byte, so the spelling of the verb counts too, as in
// Denyed and disConnected.
QByteArray message(const char *verb)
{
    return QByteArray(verb) + "\r\n" + kNameUtf8 + "\r\nhello\r\n";
}
} // namespace

class TestAuthLink : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void allowedKeepsLink();
    void answers_data();
    void answers();
    void noConnection_data();
    void noConnection();
    void firstAnswerTimeout();
    void firstAnswerTimeoutOnRealClock();
    void anyAnswerLiftsTimeout();
    void receiverClosesAfterAnswering();

private:
    bool startPeer(const QStringList &extra = {});
    void startLink();

    std::unique_ptr<ReceiverPeer> peer;
    std::unique_ptr<desktop_auth_thread> link;
    std::unique_ptr<Recorder> recorder;
};

void TestAuthLink::init()
{
    setClientName(kName);
    // A new Recorder for each test: signals still queued for the old one are dropped when it is
    // destroyed and cannot show up in the next test.
    recorder = std::make_unique<Recorder>();
}

void TestAuthLink::cleanup()
{
    if (link)
        link->stop();
    link.reset();
    peer.reset();
}

bool TestAuthLink::startPeer(const QStringList &extra)
{
    peer = std::make_unique<ReceiverPeer>();
    return peer->start(QStringList{QStringLiteral("--services"), kService} + extra);
}

void TestAuthLink::startLink()
{
    link = std::make_unique<desktop_auth_thread>(peer->address());
    connect(link.get(), &desktop_auth_thread::onStatusChanged, recorder.get(), &Recorder::status);
    connect(link.get(), &desktop_auth_thread::onRequestPermission, recorder.get(), &Recorder::permission);
    link->start();
}

void TestAuthLink::allowedKeepsLink()
{
    QVERIFY(startPeer());
    QVERIFY(peer->set(kService, QStringLiteral("replies"), QJsonObject{{"Connected", "allowed\r\n"}}));
    startLink();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses(), (QList<int>{1, 3, 4}), 10000);
    // No verb is given, so the list holds all requests, and equality also proves that nothing else
    // was sent so far.
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService), QList<QByteArray>{message("Connected")}, 5000);

    // "allowed" does not end the exchange: the connection stays open and the
    // link still sends the answers it is given.
    linktest::settle(800);
    QVERIFY(link->isRunning());
    QCOMPARE(peer->call(kService, QStringLiteral("connections")).toInt(), 1);
    link->setAnswer(desktop_auth_thread::AnswerAllowed);
    QVERIFY(linktest::waitForRequests(*peer, kService, QStringLiteral("allowed"), 1, 5000));
    link->setAnswer(desktop_auth_thread::AnswerDenied);
    QVERIFY(linktest::waitForRequests(*peer, kService, QStringLiteral("Denyed"), 1, 5000));

    link->stop();
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService),
             (QList<QByteArray>{message("Connected"), message("allowed"), message("Denyed"), message("disConnected")}), 5000);
    QCOMPARE(recorder->statuses(), (QList<int>{1, 3, 4}));
}

void TestAuthLink::answers_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("allowed") << "allowed\r\n" << QStringList{"status=4"};
    QTest::newRow("capitals") << "ALLOWED\r\n" << QStringList{"status=4"};
    // Both words arrive in one text with cancel first, yet the single result is status 4:
    // precedence decides, not position.
    QTest::newRow("allowed wins over cancel") << "cancel\r\nallowed\r\n" << QStringList{"status=4"};
    QTest::newRow("denyed") << "Denyed\r\n" << QStringList{"status=6"};
    QTest::newRow("receiver timed out") << "timeout\r\n" << QStringList{"status=5"};
    QTest::newRow("cancelled") << "cancel\r\n" << QStringList{"status=8"};
    QTest::newRow("asks its user") << "askpermission\r\nAlice Ünal\r\n" << QStringList{"permission=Alice Ünal"};
    QTest::newRow("asks, no name") << "askpermission" << QStringList{"permission=people"};
    QTest::newRow("unrelated") << "hello there\r\n" << QStringList{};
}

void TestAuthLink::answers()
{
    QFETCH(QString, answer);
    QFETCH(QStringList, expected);
    QVERIFY(startPeer());
    startLink();
    QVERIFY(linktest::waitForRequests(*peer, kService, QStringLiteral("Connected"), 1, 10000));
    // Both start-up statuses must be in before the record is cleared; a late 3 would otherwise be
    // taken for a result of the answer.
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses(), (QList<int>{1, 3}), 5000);
    recorder->events.clear();

    peer->call(kService, QStringLiteral("push"), QJsonObject{{QStringLiteral("text"), answer}});
    // Keeps the two pushes apart. Read as one block, an answer without a line end would run into
    // the sentinel text: askpermission would become askpermissionaskpermission.
    linktest::settle(900);
    peer->call(kService, QStringLiteral("push"), QJsonObject{{QStringLiteral("text"), "askpermission\r\nsentinel\r\n"}});
    QTRY_VERIFY_WITH_TIMEOUT(recorder->indexOf(QStringLiteral("permission"), QStringLiteral("sentinel")) >= 0, 5000);

    QStringList got;
    // For Denyed the events are status 6 and then the sentinel, so got is status=6. For the
    // unrelated text the sentinel comes first and got stays empty.
    for (const auto &e : recorder->events) {
        if (e.second == QLatin1String("sentinel"))
            break;
        got << e.first + QLatin1Char('=') + e.second;
    }
    QCOMPARE(got, expected);
    QVERIFY(link->isRunning()); // no answer ends the exchange
}

void TestAuthLink::noConnection_data()
{
    QTest::addColumn<QStringList>("peerArgs");
    QTest::newRow("refused") << QStringList();
    QTest::newRow("connect never completes")
        << QStringList{QStringLiteral("--set"), QStringLiteral("permission.accept=stall")};
}

void TestAuthLink::noConnection()
{
    QFETCH(QStringList, peerArgs);
    QVERIFY(startPeer(peerArgs));
    // The peer is started in both rows because its address is needed; stopping the service then
    // leaves nothing to accept the connection.
    if (peerArgs.isEmpty())
        QVERIFY(peer->stopService(kService));
    startLink();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses(), (QList<int>{1, 2}), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!link->isRunning(), 5000);
}

void TestAuthLink::firstAnswerTimeout()
{
    // This start lies 4096 ms before the 32-bit count wraps. After 19999 ms the clock reads 15903
    // and the limit falls at 15904, both smaller than the start, so elapsed time comes out right
    // only as an unsigned difference.
    platform::FakeClock clock(0xFFFFF000u); // the deadline is reached across the wrap
    platform::ScopedBackend<platform::Clock> useClock(&clock);
    QVERIFY(startPeer());
    startLink();
    // The clock may move only once the link is waiting for its answer; time added earlier might
    // not count towards the 20 s.
    QVERIFY(linktest::waitForRequests(*peer, kService, QStringLiteral("Connected"), 1, 10000));

    clock.advance(19999);
    linktest::settle(1200);
    QCOMPARE(recorder->statuses(), (QList<int>{1, 3}));
    clock.advance(1);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses(), (QList<int>{1, 3, 5}), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!link->isRunning(), 5000);

    // After its own time-out the link leaves without a word.
    linktest::settle(300);
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService), QList<QByteArray>{message("Connected")}, 5000);
}

void TestAuthLink::firstAnswerTimeoutOnRealClock()
{
    QVERIFY(startPeer());
    startLink();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses(), (QList<int>{1, 3, 5}), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!link->isRunning(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService), QList<QByteArray>{message("Connected")}, 5000);
}

void TestAuthLink::anyAnswerLiftsTimeout()
{
    platform::FakeClock clock(1000);
    platform::ScopedBackend<platform::Clock> useClock(&clock);
    QVERIFY(startPeer());
    startLink();
    QVERIFY(linktest::waitForRequests(*peer, kService, QStringLiteral("Connected"), 1, 10000));

    // The receiver's user is being asked; minutes go by before the answer.
    peer->call(kService, QStringLiteral("push"), QJsonObject{{QStringLiteral("text"), "askpermission\r\nBob\r\n"}});
    // The request must have been read before the clock jumps. It decides nothing, but it counts as
    // a first answer, so a jump of 600000 ms, thirty times the limit, must not end the link.
    QTRY_VERIFY_WITH_TIMEOUT(recorder->indexOf(QStringLiteral("permission"), QStringLiteral("Bob")) >= 0, 5000);
    clock.advance(10 * 60 * 1000);
    linktest::settle(1200);
    QCOMPARE(recorder->statuses(), (QList<int>{1, 3}));

    peer->call(kService, QStringLiteral("push"), QJsonObject{{QStringLiteral("text"), "allowed\r\n"}});
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses(), (QList<int>{1, 3, 4}), 5000);
}

// A receiver that answers and then closes the link can answer no more: the
// exchange ends as a network failure instead of waiting for ever.
void TestAuthLink::receiverClosesAfterAnswering()
{
    QVERIFY(startPeer());
    // This text yields no status, as the unrelated row shows, but it lifts the time-out, so the
    // closing of the connection is what ends the link here.
    QVERIFY(peer->set(kService, QStringLiteral("replies"), QJsonObject{{"Connected", "hello there\r\n"}}));
    startLink();
    QVERIFY(linktest::waitForRequests(*peer, kService, QStringLiteral("Connected"), 1, 10000));
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses(), (QList<int>{1, 3}), 5000);
    linktest::settle(600); // the answer has been read
    QVERIFY(peer->call(kService, QStringLiteral("close")).toBool());
    QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses(), (QList<int>{1, 3, int(desktop_auth_thread::StatusNoConnection)}),
                              5000);
    QTRY_VERIFY_WITH_TIMEOUT(!link->isRunning(), 5000);
}

QTEST_GUILESS_MAIN(TestAuthLink)
#include "tst_auth_link.moc"
