// The list's sizes follow the long side of the primary screen: unscaled up to 1920
// pixels, scaled beyond. Run on screens of both kinds (see CMakeLists.txt).
#include "ui/quorildevicelistview.h"
#include "ui/widgetfont.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

// Puts one receiver with an overlong name into a QuorilDeviceListView and compares the row, its
// labels, its button and the empty-list notice with expected pixel sizes. The long side of the
// primary screen picks the expectations, so one run covers one size. The list has to be filled
// before the row is inspected, and the notice comes last because the list must be emptied first.
class TestDeviceListScale : public QObject
{
    Q_OBJECT
private slots:
    void sizesFollowTheScreen()
    {
        struct Expected
        {
            int rowHeight, nameWidth, textPixels, buttonPixels;
        };
        // 2560 / 1920 is 4/3. Row height 50 gives 66.7 and is expected as 66, button text 17 gives
        // 22.7 and 22, but name width 140 gives 186.7 and is expected as 187: the name width is
        // not cut down like the others.
        const QMap<int, Expected> byLongSide{
            {1920, {50, 140, 19, 17}},
            {2560, {66, 187, 25, 22}},
        };
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const int longSide = qMax(screen.width(), screen.height());
        QCOMPARE(primaryScreenLongSide(), longSide);
        if (!byLongSide.contains(longSide))
            QSKIP("no expectations for this screen");
        const Expected expected = byLongSide.value(longSide);

        QuorilDeviceListView view;
        const QString longName = QStringLiteral("Conference room receiver on the third floor, east wing");
        QList<DeviceInfo> list{DeviceInfo(longName, QStringLiteral("10.0.0.1"), QStringLiteral("0"))};
        view.updateDeviceList(&list);
        QCOMPARE(view.item(0)->sizeHint(), QSize(expected.rowHeight, expected.rowHeight));

        QWidget *row = view.itemWidget(view.item(0));
        auto *name = row->findChild<QLabel *>(QStringLiteral("name"));
        auto *ip = row->findChild<QLabel *>(QStringLiteral("ip"));
        auto *button = row->findChild<QPushButton *>(QStringLiteral("btnConnect"));
        for (auto [widget, pixels] : {std::pair<QWidget *, int>{name, expected.textPixels},
                                      {ip, expected.textPixels},
                                      {button, expected.buttonPixels}}) {
            QCOMPARE(widget->font().family(), QStringLiteral("Calibri"));
            QCOMPARE(widget->font().pixelSize(), pixels);
            QCOMPARE(widget->font().weight(), 50);
        }

        // The name is cut to the name width, measured in its own (scaled) font.
        const QFontMetrics metrics(name->font());
        QVERIFY(name->text().endsWith(QChar(0x2026)));
        QVERIFY(metrics.horizontalAdvance(name->text()) <= expected.nameWidth);
        QCOMPARE(name->text(), metrics.elidedText(longName, Qt::ElideRight, expected.nameWidth));

        // The notice is never scaled.
        view.purgeStaleDevices();
        // The first purge spares a row reported since the last one. The second finds no new report
        // and drops it, which brings the notice back.
        view.purgeStaleDevices();
        auto *notice = view.findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(notice);
        QCOMPARE(notice->font().pixelSize(), 19);
    }
};

QTEST_MAIN(TestDeviceListScale)
#include "tst_devicelist_scale.moc"
