// One password check on TCP 8121 (the thread behind the password dialog):
// the request bytes, "success" anywhere in the answer, and each way it fails.
#include "core/link/passwordcheckthread.h"
#include "linktestutil.h"
#include "receiverpeer.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
const QString kService = QStringLiteral("keepalive");
const QString kVerb = QStringLiteral("CHECKPASSWORD");
} // namespace

// The answer and connection tests call doWork() directly and compare its return value; the last
// two run the check as a thread and watch its signal. A status of 1 means the password was
// accepted, and -1 stands for each kind of failure tested here.
class TestPasswordCheck : public QObject
{
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void noConnection_data();
    void noConnection();
    void resultAsSignal();
    void interruptedCheckStaysQuiet();
};

void TestPasswordCheck::answers_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QJsonValue>("reply");  // null: the receiver's own check of "secret"
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<int>("status");

    // A default-constructed QJsonValue is null, which answers() takes as "set no reply".
    const QJsonValue own;
    QTest::newRow("right password") << "secret" << own << 0 << 1;
    // Differs from the accepted password only in the case of its first letter.
    QTest::newRow("wrong password") << "Secret" << own << 0 << -1;
    QTest::newRow("empty password") << "" << own << 0 << -1;
    // The match is on a substring: "success" is found inside "successful".
    QTest::newRow("success inside a longer line") << "x" << QJsonValue("result=successful;") << 0 << 1;
    QTest::newRow("case matters") << "x" << QJsonValue("SUCCESS") << 0 << -1;
    // The answer is searched only up to its first zero byte, as a C string would be, so here just
    // "no" counts.
    QTest::newRow("text after a zero byte") << "x" << QJsonValue(QStringLiteral("no") + QChar(0) + "success") << 0
                                            << -1;
    QTest::newRow("no answer") << "secret" << QJsonValue("") << 0 << -1;
    // This row and the next bracket the time limit: the same correct password passes after 3000 ms
    // and fails after 5000 ms.
    QTest::newRow("late answer in time") << "secret" << own << 3000 << 1;
    QTest::newRow("answer after 4000 ms") << "secret" << own << 5000 << -1;
}

void TestPasswordCheck::answers()
{
    QFETCH(QString, password);
    QFETCH(QJsonValue, reply);
    QFETCH(int, delayMs);
    QFETCH(int, status);

    ReceiverPeer peer;
    QVERIFY(peer.start({QStringLiteral("--services"), kService}));
    if (!reply.isNull())
        QVERIFY(peer.set(kService, QStringLiteral("replies"), QJsonObject{{kVerb, reply}}));
    if (delayMs)
        QVERIFY(peer.set(kService, QStringLiteral("delay_ms"), QJsonObject{{kVerb, delayMs}}));

    // The thread is not started: doWork() runs in the test's own thread and blocks until it has a
    // result.
    PasswordCheckThread check(peer.address(), password);
    QCOMPARE(check.doWork(), status);
    // Comparing the whole list also proves that just one request was sent. For "secret" it is the
    // verb, CRLF, secret and two CRLFs; an empty password leaves the verb followed by three CRLFs.
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(peer, kService, kVerb),
             QList<QByteArray>{"CHECKPASSWORD\r\n" + password.toLatin1() + "\r\n\r\n"}, 5000);
}

void TestPasswordCheck::noConnection_data()
{
    QTest::addColumn<QStringList>("peerArgs");
    QTest::newRow("refused") << QStringList();
    QTest::newRow("connect never completes")
        << QStringList{QStringLiteral("--set"), QStringLiteral("keepalive.accept=stall")};
}

void TestPasswordCheck::noConnection()
{
    QFETCH(QStringList, peerArgs);
    ReceiverPeer peer;
    QVERIFY(peer.start(QStringList{QStringLiteral("--services"), kService} + peerArgs));
    // As no arguments means "refused", the service is stopped once the peer has given its address.
    if (peerArgs.isEmpty())
        QVERIFY(peer.stopService(kService));
    PasswordCheckThread check(peer.address(), QStringLiteral("secret"));
    // A failed connection gives the same -1 as a wrong password, so the status alone does not tell
    // them apart.
    QCOMPARE(check.doWork(), -1);
}

void TestPasswordCheck::resultAsSignal()
{
    ReceiverPeer peer;
    QVERIFY(peer.start({QStringLiteral("--services"), kService}));
    PasswordCheckThread check(peer.address(), QStringLiteral("secret"));
    linktest::Recorder recorder;
    // Connected before start(), so a quick result cannot be missed.
    connect(&check, &PasswordCheckThread::SignalNotifyStatus, &recorder, &linktest::Recorder::status);
    check.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.statuses(), QList<int>{1}, 10000);
    // The thread must have finished before check goes out of scope, as a QThread may not be
    // destroyed while it runs.
    QVERIFY(check.wait(5000));
}

void TestPasswordCheck::interruptedCheckStaysQuiet()
{
    ReceiverPeer peer;
    QVERIFY(peer.start({QStringLiteral("--services"), kService}));
    QVERIFY(peer.set(kService, QStringLiteral("silent"), true));
    // On the heap, so that the test can choose the moment of destruction.
    auto *check = new PasswordCheckThread(peer.address(), QStringLiteral("secret"));
    linktest::Recorder recorder;
    connect(check, &PasswordCheckThread::SignalNotifyStatus, &recorder, &linktest::Recorder::status);
    check->start();
    // Once the request has arrived, the thread has connected and sent it, and the silent peer
    // leaves it without an answer. Deleting earlier could miss the wait this test is about.
    QVERIFY(linktest::waitForRequests(peer, kService, kVerb, 1, 5000));
    // Its owner goes away mid-check: the wait is cut short and no result is sent.
    delete check;
    // Gives a result that was sent after all the time to reach the recorder before the list is
    // checked.
    linktest::settle(200);
    QVERIFY(recorder.events.isEmpty());
}

QTEST_GUILESS_MAIN(TestPasswordCheck)
#include "tst_password_check.moc"
