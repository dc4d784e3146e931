// The permission dialog against the simulated receiver's port 53000: its form,
// each outcome of a request, the link that stays up after "allowed", and that a
// status left over from an abandoned request is dropped.
#include "core/settings/settings.h"
#include "dialogscript.h"
#include "platform/fake/fake_clock.h"
#include "receiverpeer.h"
#include "tests/core/link/linktestutil.h"
#include "ui/dialogrequestmirror.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTranslator>
#include <QtTest>

namespace {
// The receiver is started with this service name, and the later set, push, call and stopService
// requests repeat it, so they all reach the service the dialog talks to.
const QString kService = QStringLiteral("permission");
// initTestCase() stores this as the client name and message() puts it into the expected text; the
// two must agree or the exact comparisons fail.
const QByteArray kName = "Sender";

// Builds the whole text expected on the wire for one verb: message("Connected") gives
// "Connected\r\nSender\r\nhello\r\n". The tests compare it byte for byte with what the receiver
// recorded.
QByteArray message(const char *verb)
{
    return QByteArray(verb) + "\r\n" + kName + "\r\nhello\r\n";
}
} // namespace

// Each test gets a fresh receiver and a fresh dialog. Where the user has to act, requestMirror()
// holds the test function until the request ends, so the actions are queued in a DialogScript
// beforehand, run during the call, and leave their findings in locals that are compared
// afterwards.
class TestDialogRequestMirror : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void form();
    void allowedKeepsLink();
    void outcomes_data();
    void outcomes();
    void timeout();
    void userEndsWaiting_data();
    void userEndsWaiting();
    void leftoverStatusDropped();

private:
    // Finds a widget by its object name and yields null when the name or type does not match. The
    // helpers below use the result directly, so the strings must follow the form, odd spellings
    // included.
    template <class T> T *child(const char *name) { return dialog->findChild<T *>(QLatin1String(name)); }
    // The tests take page 0 as the waiting page and page 1 as the result page.
    int page() { return child<QStackedWidget>("stackedWidget")->currentIndex(); }
    QString buttonText() { return child<QPushButton>("btn_mirror_request")->text(); }
    QString resultText() { return child<QLabel>("label_rusult_msg")->text(); }
    // Serves as a script condition: it turns true once the receiver has recorded the request, so
    // the action that follows runs with the request known to have arrived.
    bool connectedSent() { return !linktest::requests(*peer, kService, QStringLiteral("Connected")).isEmpty(); }

    // installTranslator() does not take ownership, so the translator has to live as long as the
    // tests that compare translated text.
    QTranslator translator;
    std::unique_ptr<ReceiverPeer> peer;
    std::unique_ptr<DialogRequestMirror> dialog;
};

void TestDialogRequestMirror::initTestCase()
{
    QVERIFY(translator.load(QStringLiteral(":/res/res/en.qm")));
    QCoreApplication::installTranslator(&translator);
    setClientName(QString::fromLatin1(kName));
}

void TestDialogRequestMirror::init()
{
    peer = std::make_unique<ReceiverPeer>();
    QVERIFY(peer->start({QStringLiteral("--services"), kService}));
    dialog = std::make_unique<DialogRequestMirror>();
}

void TestDialogRequestMirror::cleanup()
{
    // The dialog goes first, while the receiver it may still be linked to is running.
    dialog.reset();
    peer.reset();
}

void TestDialogRequestMirror::form()
{
    // Qt makes a parentless widget a window of its own; the hints are ours.
    QCOMPARE(int(dialog->windowFlags() & ~Qt::WindowType_Mask), 0x4E800);
    QCOMPARE(dialog->windowType(), Qt::Window);
    QCOMPARE(dialog->size(), QSize(300, 160)); // no scaling up to 1920 pixels
    // Equal limits would mean a fixed size; this dialog must not have one.
    QVERIFY(dialog->minimumSize() != dialog->maximumSize());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("TelvanoShare"));
    QCOMPARE(child<QLabel>("label_request_title")->text(), QStringLiteral("TelvanoShare"));
    QCOMPARE(child<QLabel>("label_msg_request")->text(), QStringLiteral("Waiting for receiver to accept"));
    QCOMPARE(child<QLabel>("label_msg_request_tip")->text(),
             QStringLiteral("Please accept the request at the receiver"));
    for (const char *name : {"label_msg_request", "label_msg_request_tip", "label_rusult_msg"})
        QVERIFY2(child<QLabel>(name)->wordWrap(), name);
    QCOMPARE(page(), 0);
}

void TestDialogRequestMirror::allowedKeepsLink()
{
    QVERIFY(peer->set(kService, QStringLiteral("replies"), QJsonObject{{"Connected", "allowed\r\n"}}));
    QVERIFY(dialog->requestMirror(peer->address()));
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService), QList<QByteArray>{message("Connected")}, 5000);

    // The link stays connected after "allowed" until it is stopped.
    linktest::settle(700);
    QCOMPARE(peer->call(kService, QStringLiteral("connections")).toInt(), 1);
    dialog->stopAuthThread();
    // Comparing the whole list also checks the order and that nothing was sent in between: one
    // request, then one goodbye.
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService), (QList<QByteArray>{message("Connected"), message("disConnected")}), 5000);
    QVERIFY(!peer->waitForRecords(kService, QStringLiteral("closed"), 1, 5000).isEmpty());

    // The next request replaces a link left running by the previous one.
    QVERIFY(dialog->requestMirror(peer->address()));
    QVERIFY(dialog->requestMirror(peer->address()));
    // One goodbye comes from the stop above, the second from the link that the latter of the two
    // calls replaced. The link still open is stopped only after this count.
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, QStringLiteral("disConnected")).size(), 2, 5000);
    dialog->stopAuthThread();
}

void TestDialogRequestMirror::outcomes_data()
{
    QTest::addColumn<QString>("answer"); // empty: the receiver's port is closed
    QTest::addColumn<QString>("text");
    // The answer must keep this exact spelling, because the row checks that the dialog takes these
    // very bytes as a refusal.
    QTest::newRow("denied") << "denyed\r\n" << "The receiver has rejected your request";
    QTest::newRow("receiver timed out") << "timeout\r\n" << "Request timeout, please try again";
    QTest::newRow("unreachable") << "" << "Network anomaly, please try again";
}

void TestDialogRequestMirror::outcomes()
{
    QFETCH(QString, answer);
    QFETCH(QString, text);
    if (answer.isEmpty())
        QVERIFY(peer->stopService(kService));
    else
        QVERIFY(peer->set(kService, QStringLiteral("replies"), QJsonObject{{"Connected", answer}}));

    QStringList seen;
    DialogScript script(dialog.get());
    // The script is started before requestMirror(), which does not return until the button on the
    // result page has been clicked.
    script.step("result page", [&] { return page() == 1; },
              [&] {
                  seen << resultText() << buttonText();
                  QTest::mouseClick(child<QPushButton>("btn_mirror_request"), Qt::LeftButton);
              })
        .start();
    QVERIFY(!dialog->requestMirror(peer->address()));
    QVERIFY2(script.finished(), qPrintable(script.stalledAt()));
    QCOMPARE(seen, (QStringList{text, "OK"}));
    // With the port closed nothing was recorded, and last() must not be called on an empty list,
    // so the unreachable row skips this check.
    if (!answer.isEmpty()) // the link was stopped, which says goodbye
        QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService).last(), message("disConnected"), 5000);
}

void TestDialogRequestMirror::timeout()
{
    // The fake clock stands in for the real one until useClock leaves scope, so the timeout can be
    // reached without waiting for it.
    platform::FakeClock clock(5000);
    platform::ScopedBackend<platform::Clock> useClock(&clock);
    QStringList seen;
    DialogScript script(dialog.get());
    // The clock may jump only after the request has arrived; moved earlier, the timeout could come
    // before anything was sent and the request comparison at the end would fail.
    script.step("asked", [&] { return connectedSent(); }, [&] { clock.advance(20000); })
        .step("result page", [&] { return page() == 1; },
              [&] {
                  seen << resultText() << buttonText();
                  QTest::mouseClick(child<QPushButton>("btn_close_dialog"), Qt::LeftButton);
              })
        .start();
    QVERIFY(!dialog->requestMirror(peer->address()));
    QVERIFY2(script.finished(), qPrintable(script.stalledAt()));
    QCOMPARE(seen, (QStringList{"Request timeout, please try again", "OK"}));
    // The expected list holds the request alone, without the goodbye that the denied row looks
    // for.
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService), QList<QByteArray>{message("Connected")}, 5000);
}

void TestDialogRequestMirror::userEndsWaiting_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("pushed"); // what the receiver says first; nothing changes
    QTest::newRow("cancel request") << "btn_mirror_request" << "askpermission\r\nAlice\r\n";
    QTest::newRow("close button") << "btn_close_dialog" << "cancel\r\n";
}

void TestDialogRequestMirror::userEndsWaiting()
{
    QFETCH(QString, button);
    QFETCH(QString, pushed);
    QStringList seen;
    // Shared by both steps: the first starts it after the push, the second measures from there.
    // Reading it before it is started would give no defined value.
    QElapsedTimer sincePush;
    DialogScript script(dialog.get());
    script
        .step("asked", [&] { return connectedSent(); },
              [&] {
                  peer->call(kService, QStringLiteral("push"), QJsonObject{{QStringLiteral("text"), pushed}});
                  sincePush.start();
              })
        .step("still waiting", [&] { return sincePush.elapsed() > 1200; },
              [&] {
                  // More than 1200 ms after the push the dialog must still be on page 0 and offer
                  // "Cancel request", so the pushed text has neither ended nor answered the
                  // request.
                  seen << QString::number(page()) << buttonText();
                  QTest::mouseClick(child<QPushButton>(qPrintable(button)), Qt::LeftButton);
              })
        .start();
    QVERIFY(!dialog->requestMirror(peer->address()));
    QVERIFY2(script.finished(), qPrintable(script.stalledAt()));
    QCOMPARE(seen, (QStringList{"0", "Cancel request"}));
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService), (QList<QByteArray>{message("Connected"), message("disConnected")}), 5000);
}

void TestDialogRequestMirror::leftoverStatusDropped()
{
    // The receiver's "allowed" arrives just as the user gives up: it is queued for the
    // dialog but not handled before the request ends.
    QVERIFY(peer->set(kService, QStringLiteral("replies"), QJsonObject{{"Connected", "allowed\r\n"}}));
    // The delay puts the answer inside the sleep below: asked at 0, "allowed" at about 800 ms,
    // sleep over at about 2000 ms.
    QVERIFY(peer->set(kService, QStringLiteral("delay_ms"), QJsonObject{{"Connected", 800}}));
    DialogScript first(dialog.get());
    first
        .step("asked", [&] { return connectedSent(); },
              [&] {
                  // The order matters: the dialog is rejected first, then the sleep blocks this
                  // thread's event loop, so a status arriving meanwhile can only wait in the
                  // queue.
                  dialog->reject();
                  QThread::msleep(2000);
              })
        .start();
    QVERIFY(!dialog->requestMirror(peer->address()));
    QVERIFY2(first.finished(), qPrintable(first.stalledAt()));

    // The next request must not be taken as allowed by that leftover.
    QVERIFY(peer->set(kService, QStringLiteral("replies"), QJsonObject{}));
    QElapsedTimer shown;
    bool stillWaiting = false;
    DialogScript second(dialog.get());
    // The condition restarts the timer at each check until the dialog is visible, so the 800 ms of
    // the next step count from the moment it was seen open.
    second.step("shown", [&] { shown.start(); return dialog->isVisible(); }, [] {})
        .step("a while later", [&] { return shown.elapsed() > 800; },
              [&] {
                  // Taken just before the test rejects the dialog itself. The false result alone
                  // would not tell whether the dialog had already moved to its result page.
                  stillWaiting = dialog->isVisible() && page() == 0;
                  dialog->reject();
              })
        .start();
    QVERIFY(!dialog->requestMirror(peer->address()));
    QVERIFY2(second.finished(), qPrintable(second.stalledAt()));
    QVERIFY(stillWaiting);
}

QTEST_MAIN(TestDialogRequestMirror)
#include "tst_dialogrequestmirror.moc"
