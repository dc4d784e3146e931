// The device table: how reported lists merge into rows (table of cases), the
// name and feature updates, purges and clears, the first row's selection and
// click, the header texts in both languages and the column width rule.
#include "ui/device_tableview.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTranslator>
#include <QtTest>

namespace {

// "name@ip#feature"
DeviceInfo device(const QString &text)
{
    // "A@1#0" has '@' at 1 and '#' at 3, so the name is "A", the address is the 3 - 1 - 1 = 1
    // character after '@', and the feature is the rest. Both separators must be present, and a
    // name must not contain either, because the first one found is used.
    const int at = text.indexOf(QLatin1Char('@'));
    const int hash = text.indexOf(QLatin1Char('#'));
    return DeviceInfo(text.left(at), text.mid(at + 1, hash - at - 1), text.mid(hash + 1));
}

// The list is a local that is gone when this returns, so addDevices() has to take what it needs
// during the call and must not delete the list.
void report(device_tableview &view, const QStringList &devices)
{
    QList<DeviceInfo> list;
    for (const QString &d : devices)
        list << device(d);
    view.addDevices(&list);
}

// Every row as "name@ip#feature": the cells, and the feature of the receiver behind the row.
QStringList rows(device_tableview &view)
{
    QStringList out;
    // currentDevice() answers for the current row only, so the loop makes each row current in
    // turn. The caller's current index is saved here and put back at the end. A plain QModelIndex
    // is enough, since no row is added or removed in between.
    const QModelIndex current = view.currentIndex();
    QAbstractItemModel *model = view.model();
    for (int row = 0; row < model->rowCount(); ++row) {
        view.setCurrentIndex(model->index(row, 0));
        const auto shown = view.currentDevice();
        const QString name = model->index(row, 0).data().toString();
        const QString ip = model->index(row, 1).data().toString();
        // A mismatch becomes a line of its own in the result, so the caller's comparison fails and
        // prints which row has cells that disagree with the receiver behind it.
        if (!shown || shown->name != name || shown->ip != ip)
            out << QStringLiteral("row %1 and its receiver differ").arg(row);
        else
            out << name + '@' + ip + '#' + shown->feature;
    }
    view.setCurrentIndex(current);
    return out;
}

} // namespace

class TestDeviceTable : public QObject
{
    Q_OBJECT
    QTranslator m_translator;

private slots:
    void initTestCase()
    {
        // The application keeps only a pointer to an installed translator, so it is a member that
        // lives as long as the whole test object and not a local of this function.
        QVERIFY(m_translator.load(QStringLiteral(":/res/res/en.qm")));
        QCoreApplication::installTranslator(&m_translator);
    }

    // Steps: "add A@1#0 B@2#0" reports a list, "purge", "clear".
    void merge_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("one report") << QStringList{"add A@1#0 B@2#0"} << QStringList{"A@1#0", "B@2#0"};
        QTest::newRow("same list twice adds each once")
            << QStringList{"add A@1#0 B@2#0", "add A@1#0 B@2#0"} << QStringList{"A@1#0", "B@2#0"};
        QTest::newRow("twice in one list") << QStringList{"add A@1#0 A@1#0"} << QStringList{"A@1#0"};
        // The address identifies a row, not the name: a new name on address 1 changes the row in
        // place and leaves the order alone, while the same name on a new address, further down,
        // makes a second row.
        QTest::newRow("new name, same address: same row")
            << QStringList{"add A@1#0 B@2#0", "add Alpha@1#0"} << QStringList{"Alpha@1#0", "B@2#0"};
        QTest::newRow("new name and feature, same address")
            << QStringList{"add A@1#0", "add Alpha@1#3"} << QStringList{"Alpha@1#3"};
        QTest::newRow("new feature: same row, new feature")
            << QStringList{"add A@1#0 B@2#0", "add B@2#7"} << QStringList{"A@1#0", "B@2#7"};
        QTest::newRow("new address: a second row") << QStringList{"add A@1#0", "add A@2#0"}
                                                   << QStringList{"A@1#0", "A@2#0"};
        QTest::newRow("old address goes at the first purge it was not reported")
            << QStringList{"add A@1#0", "purge", "add A@2#0", "purge"} << QStringList{"A@2#0"};
        // The first purge keeps all three, since each was reported before it, and starts a new
        // round. Only C and A are reported in that round, so the second purge drops B. The rows
        // stay in the order they were first added, A then C, although the last report named C
        // first.
        QTest::newRow("reported between purges stays")
            << QStringList{"add A@1#0 B@2#0 C@3#0", "purge", "add C@3#0 A@1#0", "purge"}
            << QStringList{"A@1#0", "C@3#0"};
        QTest::newRow("reported before the purge counts") << QStringList{"add A@1#0", "purge"}
                                                          << QStringList{"A@1#0"};
        QTest::newRow("unreported after two purges goes")
            << QStringList{"add A@1#0 B@2#0", "purge", "purge"} << QStringList{};
        QTest::newRow("a renamed receiver counts under its new name")
            << QStringList{"add A@1#0", "purge", "add Alpha@1#0", "purge"} << QStringList{"Alpha@1#0"};
        QTest::newRow("clear empties the table") << QStringList{"add A@1#0 B@2#0", "clear"} << QStringList{};
        QTest::newRow("clear keeps what was reported")
            << QStringList{"add A@1#0", "clear", "add A@1#0", "purge"} << QStringList{"A@1#0"};
        // A purge must cope with an empty table, and what the clear removed must not come back
        // with the next report.
        QTest::newRow("purge right after clear") << QStringList{"add A@1#0", "clear", "purge", "add B@2#0"}
                                                 << QStringList{"B@2#0"};
        QTest::newRow("markup in a name is text") << QStringList{"add <b>A</b>@1#0"}
                                                  << QStringList{"<b>A</b>@1#0"};
    }
    void merge()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, expected);
        device_tableview view;
        for (const QString &step : steps) {
            // The first word is the verb and the rest are devices in the form device() reads: "add
            // A@1#0 B@2#0" reports two. Names in these cases cannot hold a blank, because the step
            // is split at blanks.
            QStringList words = step.split(QLatin1Char(' '));
            const QString verb = words.takeFirst();
            if (verb == QLatin1String("add"))
                report(view, words);
            else if (verb == QLatin1String("purge"))
                view.purgeUnseen();
            else if (verb == QLatin1String("clear"))
                view.clearDevices();
        }
        QCOMPARE(rows(view), expected);
        QCOMPARE(view.deviceCount(), expected.size());
        QCOMPARE(view.hasDevices(), !expected.isEmpty());
    }

    void cellsAreCentred()
    {
        device_tableview view;
        report(view, {"A@1#0"});
        for (int column = 0; column < 2; ++column) {
            QCOMPARE(view.model()->index(0, column).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
            QCOMPARE(view.model()->headerData(column, Qt::Horizontal, Qt::TextAlignmentRole).toInt(),
                     int(Qt::AlignCenter));
        }
        // A name change puts a new item in the cell: it is centred too.
        report(view, {"Alpha@1#0"});
        QCOMPARE(view.model()->index(0, 0).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
    }

    // The first row becomes current and is announced once; later rows are not.
    void firstRowIsSelectedAndClicked()
    {
        device_tableview view;
        QSignalSpy clicked(&view, &QAbstractItemView::clicked);
        QVERIFY(!view.currentDevice());
        // A listener that asks the table about itself does not block it.
        bool had = false;
        // The listener runs inside addDevices(), while the report is still being handled: had is
        // checked right after report() with no event loop in between. A table that held a
        // non-recursive lock while emitting clicked would hang here.
        connect(&view, &QAbstractItemView::clicked, this, [&] { had = view.hasDevices(); });
        report(view, {"A@1#0", "B@2#0"});
        QCOMPARE(clicked.size(), 1);
        QVERIFY(had);
        QCOMPARE(clicked.at(0).at(0).toModelIndex(), view.model()->index(0, 0));
        QCOMPARE(view.currentIndex().row(), 0);
        QCOMPARE(view.currentDevice()->ip, QStringLiteral("1"));
        report(view, {"C@3#0"});
        QCOMPARE(clicked.size(), 1);
        // Emptied and filled again: the first row is announced again.
        view.clearDevices();
        QVERIFY(!view.currentDevice());
        report(view, {"D@4#0"});
        QCOMPARE(clicked.size(), 2);
        QCOMPARE(view.currentDevice()->name, QStringLiteral("D"));
    }

    // The current row keeps its selection through a rename.
    void renameKeepsTheSelection()
    {
        device_tableview view;
        report(view, {"A@1#0", "B@2#0"});
        // Row 1 is chosen because row 0 becomes current on its own. A rename that fell back to the
        // first row would go unnoticed if row 0 were the one renamed.
        view.selectRow(1);
        QCOMPARE(view.currentIndex().row(), 1);
        report(view, {"Beta@2#0"});
        QCOMPARE(view.currentIndex().row(), 1);
        // Qt keeps the current index and the selection apart, so a rename could keep one and lose
        // the other. Both are checked.
        const QModelIndexList selected = view.selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.at(0).row(), 1);
        QCOMPARE(view.currentDevice()->name, QStringLiteral("Beta"));
    }

    void headers_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("address");
        QTest::newRow("en") << ":/res/res/en.qm" << "Device" << "IPAddress";
        QTest::newRow("zh") << ":/res/res/zh.qm" << QStringLiteral("设备名称") << QStringLiteral("IP地址");
    }
    void headers()
    {
        QFETCH(QString, file);
        QFETCH(QString, device);
        QFETCH(QString, address);
        QTranslator translator;
        QVERIFY(translator.load(file));
        // Qt falls back to translators installed earlier when the newest has no entry. With the
        // English one left in, a text missing from the Chinese file would show in English, so it
        // is taken out for the test and put back at the end.
        QCoreApplication::removeTranslator(&m_translator);
        QCoreApplication::installTranslator(&translator);
        device_tableview view;
        QCOMPARE(view.model()->headerData(0, Qt::Horizontal).toString(), device);
        QCOMPARE(view.model()->headerData(1, Qt::Horizontal).toString(), address);
        QCoreApplication::removeTranslator(&translator);
        QCoreApplication::installTranslator(&m_translator);
    }

    void columnWidthRule_data()
    {
        QTest::addColumn<int>("screenWidth");
        QTest::addColumn<int>("column");
        // The expected widths fit one rule: a quarter of the screen width, at least 400, less 36,
        // then halved, with fractions dropped. With no screen, 0 is raised to 400, and (400 - 36)
        // / 2 = 182.
        QTest::newRow("no screen") << 0 << 182;
        QTest::newRow("1366: at least 400") << 1366 << 182;
        QTest::newRow("1600: exactly 400") << 1600 << 182;
        QTest::newRow("1603: quarter truncated") << 1603 << 182;
        // 1604 / 4 = 401 is the first quarter above the minimum, but 401 - 36 = 365 halves to
        // 182.5 and is cut to 182. The next step, 1608, gives 402 - 36 = 366 and so 183.
        QTest::newRow("1604") << 1604 << 182;
        QTest::newRow("1608: odd half truncated") << 1608 << 183;
        QTest::newRow("1920") << 1920 << 222;
        QTest::newRow("3840") << 3840 << 462;
    }
    void columnWidthRule()
    {
        QFETCH(int, screenWidth);
        QFETCH(int, column);
        QCOMPARE(device_tableview::columnWidth(screenWidth), column);
    }

    void viewUsesTheRule()
    {
        device_tableview view;
        const int expected = device_tableview::columnWidth(QGuiApplication::primaryScreen()->geometry().width());
        QCOMPARE(view.columnWidth(0), expected);
        QCOMPARE(view.columnWidth(1), expected);
        // Fixed sections cannot be dragged by the user or stretched by the header, so they keep
        // the width the code sets.
        QCOMPARE(view.horizontalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
        QCOMPARE(view.horizontalHeader()->sectionResizeMode(1), QHeaderView::Fixed);
        QCOMPARE(view.selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(view.selectionMode(), QAbstractItemView::SingleSelection);
    }
};

QTEST_MAIN(TestDeviceTable)
#include "tst_device_tableview.moc"
