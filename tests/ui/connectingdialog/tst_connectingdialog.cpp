// The reconnecting dialog: its size from the screen width, the attempt text, and
// Cancel only hiding it. Run on several screen sizes by the build.
#include "ui/connectingdialog.h"

#include <QApplication>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QTranslator>
#include <QtTest>

// Each test builds its own dialog and finds the labels and the button by object name, so renaming
// them in the form breaks these tests.
class TestConnectingDialog : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(mTranslator.load(QStringLiteral(":/res/res/en.qm")));
        QCoreApplication::installTranslator(&mTranslator);
    }

    void sizeFollowsScreenWidth()
    {
        // The width is 3/16 of the screen at 1920 (360) and 3840 (720). At 1366 that would be 256,
        // but 300 is expected. The height is 3/5 of the width in all three, as in 300 x 180.
        const QMap<int, QSize> expected{
            {1366, QSize(300, 180)}, {1920, QSize(360, 216)}, {3840, QSize(720, 432)}};
        const int width = QGuiApplication::primaryScreen()->geometry().width();
        // Any other screen width fails here with its number, rather than later against an empty
        // QSize.
        QVERIFY2(expected.contains(width), qPrintable(QStringLiteral("screen width %1").arg(width)));
        ConnectingDialog dialog;
        QCOMPARE(dialog.size(), expected.value(width));
        // Equal minimum and maximum sizes mean the user cannot resize the dialog.
        QCOMPARE(dialog.minimumSize(), expected.value(width));
        QCOMPARE(dialog.maximumSize(), expected.value(width));
    }

    void flagsAndTitle()
    {
        ConnectingDialog dialog;
        // Compares the complete flag value, so one flag more or less fails the test.
        QCOMPARE(int(dialog.windowFlags()), 0x4E80B);
        QCOMPARE(dialog.findChild<QLabel *>("label_title")->text(), QStringLiteral("Reconnecting"));
        QCOMPARE(dialog.findChild<QPushButton *>("btn_ok")->text(), QStringLiteral("Cancel"));
        QVERIFY(dialog.findChild<QLabel *>("label_middle")->text().isEmpty());
        QVERIFY(dialog.findChild<QLabel *>("label_middle")->wordWrap());
        // Building the dialog does not show it; showAttempt() does.
        QVERIFY(dialog.isHidden());
    }

    void attemptText_data()
    {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<QString>("text");
        QTest::newRow("1") << 1 << "Lost connection, trying to reconnect!Connecting: 1 (Total : 3)";
        QTest::newRow("2") << 2 << "Lost connection, trying to reconnect!Connecting: 2 (Total : 3)";
        // The attempt number is shown as given and not capped at the total.
        QTest::newRow("4 keeps the total") << 4 << "Lost connection, trying to reconnect!Connecting: 4 (Total : 3)";
    }
    void attemptText()
    {
        QFETCH(int, attempt);
        QFETCH(QString, text);
        ConnectingDialog dialog;
        dialog.showAttempt(attempt);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.findChild<QLabel *>("label_middle")->text(), text);
    }

    void cancelHidesAndReports()
    {
        ConnectingDialog dialog;
        QSignalSpy okSpy(&dialog, &ConnectingDialog::ok_clicked);
        QSignalSpy cancelSpy(&dialog, &ConnectingDialog::cancelled);
        dialog.showAttempt(1);
        QTest::mouseClick(dialog.findChild<QPushButton *>("btn_ok"), Qt::LeftButton);
        QVERIFY(dialog.isHidden());
        // Although the button is named btn_ok, it acts as Cancel: ok_clicked must stay silent.
        QCOMPARE(okSpy.count(), 0);
        // The main window ends the reconnection on this, without waiting for the next attempt.
        QCOMPARE(cancelSpy.count(), 1);
        // A cancelled dialog is not finished for good, as the next attempt brings the same object
        // back.
        dialog.showAttempt(2);
        QVERIFY(dialog.isVisible());
    }

private:
    // A member, because the application keeps only a pointer to an installed translator and it has
    // to outlive the tests.
    QTranslator mTranslator;
};

QTEST_MAIN(TestConnectingDialog)
#include "tst_connectingdialog.moc"
