// How the password and permission dialogs scale with the primary screen's full
// width. The program runs once per screen size; each row belongs to one width.
#include "ui/dialogrequestmirror.h"
#include "ui/passworddialog.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

// A row for another screen is skipped rather than failed, so a single run checks just the row that
// fits its screen.
class TestLinkDialogSizes : public QObject
{
    Q_OBJECT
private slots:
    void sizes_data();
    void sizes();
};

void TestLinkDialogSizes::sizes_data()
{
    QTest::addColumn<int>("screenWidth");
    QTest::addColumn<QSize>("password");
    QTest::addColumn<QSize>("permission");
    // The order must match the weights list in sizes(), since both are read with the same index.
    QTest::addColumn<QList<int>>("fonts"); // button, title, message, tip, result (pixels)

    QTest::newRow("1920") << 1920 << QSize(360, 180) << QSize(300, 160) << QList<int>{15, 16, 15, 12, 15};
    // These are the values for 1920 times 2560/1920, or 4/3, cut to whole pixels: 360 becomes 480,
    // 160 becomes 213, and a 16 pixel font becomes 21.
    QTest::newRow("2560") << 2560 << QSize(480, 240) << QSize(400, 213) << QList<int>{20, 21, 20, 16, 20};
}

void TestLinkDialogSizes::sizes()
{
    QFETCH(int, screenWidth);
    QFETCH(QSize, password);
    QFETCH(QSize, permission);
    QFETCH(QList<int>, fonts);
    if (QGuiApplication::primaryScreen()->geometry().width() != screenWidth)
        QSKIP("for another screen size");

    PassWorddialog passwordDialog;
    // Minimum and maximum are both compared with the same size, which makes the password dialog
    // fixed.
    QCOMPARE(passwordDialog.minimumSize(), password);
    QCOMPARE(passwordDialog.maximumSize(), password);

    DialogRequestMirror permissionDialog;
    QCOMPARE(permissionDialog.size(), permission);
    // On this scale 50 is normal and 75 is bold.
    const QList<QPair<const char *, int>> weights{{"btn_mirror_request", 75},
                                                  {"label_request_title", 75},
                                                  {"label_msg_request", 75},
                                                  {"label_msg_request_tip", 50},
                                                  {"label_rusult_msg", 50}};
    for (int i = 0; i < weights.size(); ++i) {
        auto *widget = permissionDialog.findChild<QWidget *>(QLatin1String(weights.at(i).first));
        // Stops at a missing widget before it is dereferenced below.
        QVERIFY(widget);
        QCOMPARE(widget->font().family(), QStringLiteral("Calibri"));
        QCOMPARE(widget->font().pixelSize(), fonts.at(i));
        QCOMPARE(widget->font().weight(), weights.at(i).second);
    }
}

QTEST_MAIN(TestLinkDialogSizes)
#include "tst_linkdialog_sizes.moc"
