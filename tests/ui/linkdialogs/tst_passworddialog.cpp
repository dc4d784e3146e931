// The password dialog against the simulated receiver's port 8121: its form, the
// check on OK, the error path, and that an answer arriving after its request
// ended is dropped.
#include "dialogscript.h"
#include "tests/core/link/linktestutil.h"
#include "receiverpeer.h"
#include "ui/passworddialog.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTranslator>
#include <QtTest>

#include "xkeyboard.h"

namespace {
const QString kService = QStringLiteral("keepalive");
// The verb the dialog sends on OK. It filters the recorded requests and also names the request
// whose answer gets delayed.
const QString kVerb = QStringLiteral("CHECKPASSWORD");
} // namespace

// Follows one password from the field to the receiver's record. requestPassword() returns only
// when the dialog has ended, so typing and clicking are scripted before the call, and its result
// tells whether the password was accepted.
class TestPasswordDialog : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void form();
    void validator();
    void accepted();
    void leavesTheKeyboardToOthers();
    void wrongThenRight();
    void silentReceiver();
    void closedWhileChecking_data();
    void closedWhileChecking();
    void requestWhileShowing();
    void featureBit();

private:
    // The name and type must match the form exactly; otherwise this yields null, and the helpers
    // use it without a check.
    template <class T> T *child(const char *name) { return dialog->findChild<T *>(QLatin1String(name)); }
    // Page 0 holds the password field, page 1 the "Verifying..." text.
    int page() { return child<QStackedWidget>("stackedWidget")->currentIndex(); }
    QString labelText() { return child<QLabel>("label")->text(); }
    // Appends to whatever the field already holds, so a second attempt sends the right text only
    // if the dialog has emptied the field.
    void typeAndOk(const QString &text)
    {
        QTest::keyClicks(child<QLineEdit>("lineEdit"), text);
        QTest::mouseClick(child<QPushButton>("btn_OK"), Qt::LeftButton);
    }

    // Has to outlive the tests, since the application keeps a pointer to it without owning it.
    QTranslator translator;
    std::unique_ptr<ReceiverPeer> peer;
    std::unique_ptr<PassWorddialog> dialog;
};

void TestPasswordDialog::initTestCase()
{
    QVERIFY(translator.load(QStringLiteral(":/res/res/en.qm")));
    QCoreApplication::installTranslator(&translator);
}

void TestPasswordDialog::init()
{
    peer = std::make_unique<ReceiverPeer>();
    QVERIFY(peer->start({QStringLiteral("--services"), kService}));
    dialog = std::make_unique<PassWorddialog>();
}

void TestPasswordDialog::cleanup()
{
    // The dialog ends before its receiver, so that a check still running does not lose its peer
    // first.
    dialog.reset();
    peer.reset();
}

void TestPasswordDialog::form()
{
    QCOMPARE(int(dialog->windowFlags()), 0x4E80B);
    // 1366 pixels wide: a quarter is below 400, so 400 × 0.75 by half of that.
    QCOMPARE(dialog->minimumSize(), QSize(300, 150));
    QCOMPARE(dialog->maximumSize(), QSize(300, 150));
    QCOMPARE(child<QLabel>("label_title")->text(), QStringLiteral("Quoril"));
    QCOMPARE(child<QLabel>("label_progress")->text(), QStringLiteral("Verifying..."));
    QCOMPARE(child<QPushButton>("btn_OK")->text(), QStringLiteral("OK"));
    QCOMPARE(child<QPushButton>("btn_Cancel")->text(), QStringLiteral("Cancel"));
    QCOMPARE(page(), 0);

    // Each page's container fills its page.
    dialog->show();
    // The sizes compared next are settled by the layout, which is sure to have run only once the
    // window is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    QCOMPARE(child<QWidget>("widget")->size(), child<QWidget>("page_password")->size());
    dialog->hide();
}

// Typed under the program's own style sheet: the field shows only its mask, and the
// characters it drops are named in the dialog.
void TestPasswordDialog::validator()
{
    QFile sheet(QStringLiteral(":/res/blue.css"));
    QVERIFY(sheet.open(QIODevice::ReadOnly));
    // This sheet applies to the whole application, not just the dialog, and so has to be taken off
    // again.
    qApp->setStyleSheet(QString::fromLatin1(sheet.readAll()));
    auto *edit = child<QLineEdit>("lineEdit");
    QStringList seen;
    DialogScript script(dialog.get());
    script
        .step("shown", [&] { return dialog->isVisible(); },
              [&] {
                  seen << edit->placeholderText() << labelText();
                  QTest::keyClicks(edit, QStringLiteral("Ab1"));
                  // All three characters are allowed, so the hint is unchanged, and the display
                  // text is three mask characters instead of "Ab1".
                  seen << labelText() << edit->displayText();
                  // Of these eight characters only x, Z and 9 pass; the space, "-", "_", "." and
                  // "!" are dropped. The field goes from "Ab1" to "Ab1xZ9" and the hint turns red.
                  QTest::keyClicks(edit, QStringLiteral(" -x_Z9.!"));
                  seen << labelText() << child<QLabel>("label")->styleSheet() << edit->text();
                  dialog->reject();
              })
        .start();
    QVERIFY(!dialog->requestPassword(peer->address()));
    // Taken off before the checks that follow, because a failing check returns from the test at
    // once and the sheet would stay on for the next one.
    qApp->setStyleSheet(QString());
    QVERIFY2(script.finished(), qPrintable(script.stalledAt()));
    // Character 9679 is the filled circle that the field shows for each of the three typed
    // letters.
    const QString mask(3, QChar(9679));
    QCOMPARE(seen, (QStringList{"Letters and digits only", "Input Password", "Input Password", mask,
                                "Letters and digits only", "color: red;", "Ab1xZ9"}));
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
}

void TestPasswordDialog::accepted()
{
    QStringList seen;
    DialogScript script(dialog.get());
    script
        .step("shown", [&] { return dialog->isVisible(); },
              [&] {
                  // The starting hint and its black colour are recorded before typing, as the
                  // counterpart of the red error state.
                  seen << labelText() << child<QLabel>("label")->styleSheet();
                  typeAndOk(QStringLiteral("secret"));
                  // The verifying page shows at once, and the password has left the field.
                  seen << QString::number(page()) << child<QLineEdit>("lineEdit")->text();
              })
        .start();
    QVERIFY(dialog->requestPassword(peer->address()));
    QVERIFY2(script.finished(), qPrintable(script.stalledAt()));
    QCOMPARE(seen, (QStringList{"Input Password", "color: black;", "1", ""}));
    // The request is the verb, the password and an empty line, each closed by "\r\n".
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, kVerb), QList<QByteArray>{"CHECKPASSWORD\r\nsecret\r\n\r\n"}, 5000);
    // After success the dialog is back on its first page with an empty field, ready to be used for
    // another request.
    QCOMPARE(page(), 0);
    QVERIFY(child<QLineEdit>("lineEdit")->text().isEmpty());
}

void TestPasswordDialog::leavesTheKeyboardToOthers()
{
    // Both flags start as false, so a script step that never ran cannot pass for a good result.
    bool free = false;
    bool focused = false;
    QWidget *grabber = nullptr;
    DialogScript script(dialog.get());
    script
        .step("shown", [&] { return dialog->isVisible(); },
              [&] {
                  // Asked while the dialog is open; after it closes the answer would say nothing
                  // about the dialog.
                  free = xkeyboard::freeForOtherClients();
                  grabber = QWidget::keyboardGrabber();
                  QLineEdit *edit = child<QLineEdit>("lineEdit");
                  // The window system hands over focus some time after the window shows, so the
                  // event loop has to run for up to 5000 ms. The keys below go to the window, not
                  // to the field, and would be lost without focus.
                  focused = QTest::qWaitFor([&] { return edit->hasFocus(); }, 5000);
                  // Typed into the window, the keys reach the field.
                  for (const char c : QByteArrayLiteral("secret"))
            QTest::keyClick(dialog->windowHandle(), c);
                  QTest::mouseClick(child<QPushButton>("btn_OK"), Qt::LeftButton);
              })
        .start();
    QVERIFY(dialog->requestPassword(peer->address()));
    QVERIFY2(script.finished(), qPrintable(script.stalledAt()));
    QVERIFY2(free, "another X client could not take the keyboard while the dialog was open");
    QCOMPARE(grabber, nullptr); // nor is every key of this program held for the field
    QVERIFY(focused);
    // Checked again after closing, so that no grab is left behind for the rest of the program.
    QCOMPARE(QWidget::keyboardGrabber(), nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, kVerb),
                              QList<QByteArray>{"CHECKPASSWORD\r\nsecret\r\n\r\n"}, 5000);
}

void TestPasswordDialog::wrongThenRight()
{
    QStringList seen;
    DialogScript script(dialog.get());
    // The receiver turns down "guess1" and accepts "secret", the password the other tests use as
    // the right one.
    script.step("shown", [&] { return dialog->isVisible(); }, [&] { typeAndOk(QStringLiteral("guess1")); })
        .step("error shown", [&] { return labelText() == QLatin1String("Password error!"); },
              [&] {
                  // The empty field matters for the second try: with the old text left in it,
                  // "guess1secret" would be sent.
                  seen << QString::number(page()) << child<QLabel>("label")->styleSheet()
                       << child<QLineEdit>("lineEdit")->text();
                  typeAndOk(QStringLiteral("secret"));
              })
        .start();
    QVERIFY(dialog->requestPassword(peer->address()));
    QVERIFY2(script.finished(), qPrintable(script.stalledAt()));
    QCOMPARE(seen, (QStringList{"0", "color: red;", ""}));
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, kVerb),
             (QList<QByteArray>{"CHECKPASSWORD\r\nguess1\r\n\r\n", "CHECKPASSWORD\r\nsecret\r\n\r\n"}), 5000);
}

void TestPasswordDialog::silentReceiver()
{
    // The receiver still records requests but does not answer them, so the dialog has to reach its
    // error without a reply.
    QVERIFY(peer->set(kService, QStringLiteral("silent"), true));
    bool verifying = false;
    DialogScript script(dialog.get());
    script.step("shown", [&] { return dialog->isVisible(); }, [&] { typeAndOk(QStringLiteral("secret")); })
        .step("checking", [&] { return !linktest::requests(*peer, kService, kVerb).isEmpty(); },
              [&] { verifying = page() == 1; })
        .step("error shown", [&] { return labelText() == QLatin1String("Password error!"); },
              [&] { QTest::mouseClick(child<QPushButton>("btn_Cancel"), Qt::LeftButton); })
        .start();
    QVERIFY(!dialog->requestPassword(peer->address()));
    QVERIFY2(script.finished(), qPrintable(script.stalledAt()));
    // Shows that the dialog was on its verifying page after the request arrived, and did not go
    // straight to the error. The error leaves the dialog open, which is why the script has to
    // press Cancel to end the call.
    QVERIFY(verifying);
}

void TestPasswordDialog::closedWhileChecking_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("close button") << "btn_close";
    // An empty button name stands for pressing Escape.
    QTest::newRow("escape") << "";
}

void TestPasswordDialog::closedWhileChecking()
{
    QFETCH(QString, button);
    // The receiver would accept, but only after the user gave up on the dialog.
    QVERIFY(peer->set(kService, QStringLiteral("delay_ms"), QJsonObject{{kVerb, 1500}}));
    DialogScript first(dialog.get());
    first.step("shown", [&] { return dialog->isVisible(); }, [&] { typeAndOk(QStringLiteral("secret")); })
        .step("checking", [&] { return !linktest::requests(*peer, kService, kVerb).isEmpty(); },
              [&] {
                  // Both ways of closing run after the request has been recorded, so the answer is
                  // already on its way, 1500 ms late.
                  if (button.isEmpty())
                      QTest::keyClick(dialog.get(), Qt::Key_Escape);
                  else
                      QTest::mouseClick(child<QPushButton>(qPrintable(button)), Qt::LeftButton);
              })
        .start();
    QVERIFY(!dialog->requestPassword(peer->address()));
    QVERIFY2(first.finished(), qPrintable(first.stalledAt()));

    // The late "success" must not accept the next request.
    QStringList seen;
    // Restarted by the first condition until the dialog is visible. The 2500 ms then exceed the
    // 1500 ms delay of an answer whose request was recorded earlier, so the late answer falls
    // inside the wait.
    QElapsedTimer waited;
    DialogScript second(dialog.get());
    second.step("shown", [&] { waited.start(); return dialog->isVisible(); }, [] {})
        .step("past the late answer", [&] { return waited.elapsed() > 2500; },
              [&] {
                  // Page 0 with the neutral hint means the late answer was taken neither as a
                  // success nor as a wrong password.
                  seen << QString::number(page()) << labelText();
                  QTest::mouseClick(child<QPushButton>("btn_Cancel"), Qt::LeftButton);
              })
        .start();
    QVERIFY(!dialog->requestPassword(peer->address()));
    QVERIFY2(second.finished(), qPrintable(second.stalledAt()));
    QCOMPARE(seen, (QStringList{"0", "Input Password"}));
}

void TestPasswordDialog::requestWhileShowing()
{
    // The nested call below is made while the outer one is still running; it has to come back at
    // once with false, or the script could not go on to type.
    bool refused = false;
    DialogScript script(dialog.get());
    script
        .step("shown", [&] { return dialog->isVisible(); },
              [&] {
                  // A second request is refused; the open one keeps its address.
                  refused = !dialog->requestPassword(QStringLiteral("10.255.255.1"));
                  typeAndOk(QStringLiteral("secret"));
              })
        .start();
    QVERIFY(dialog->requestPassword(peer->address()));
    QVERIFY2(script.finished(), qPrintable(script.stalledAt()));
    QVERIFY(refused);
    // The password reached this receiver once. Had the refused call replaced the address, nothing
    // would have been recorded here.
    QTRY_COMPARE_WITH_TIMEOUT(linktest::requests(*peer, kService, kVerb).size(), 1, 5000);
}

// The feature text is read as hexadecimal. "200" is 0x200, where bit 6 (0x40) is clear; read as
// decimal, 200 is 128 + 64 + 8 and would have it set.
void TestPasswordDialog::featureBit()
{
    // Bit 6 clear (or no number at all): no password, no dialog.
    for (const char *feature : {"200", "0", "not-hex", ""})
        QVERIFY2(dialog->requestPassword(peer->address(), QLatin1String(feature)), feature);
    // The calls above came back true without a script to press anything, and nothing was sent to
    // the receiver either.
    QVERIFY(linktest::requests(*peer, kService).isEmpty());

    DialogScript script(dialog.get());
    script.step("shown", [&] { return dialog->isVisible(); }, [&] { typeAndOk(QStringLiteral("secret")); }).start();
    // 0x240 is 0x200 plus 0x40, so bit 6 is set and the password is asked for.
    QVERIFY(dialog->requestPassword(peer->address(), QStringLiteral("240")));
    QVERIFY2(script.finished(), qPrintable(script.stalledAt()));
}

QTEST_MAIN(TestPasswordDialog)
#include "tst_passworddialog.moc"
