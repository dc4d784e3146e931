// The receiver list: how reports and purges change the rows, the notice, what a
// row shows, and what its Connect button asks for.
#include "ui/quorildeviceitemwidget.h"
#include "ui/quorildevicelistview.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>
#include <QTranslator>
#include <QTimer>
#include <QApplication>
#include <QtTest>

namespace {

// "name@ip#feature"
DeviceInfo device(const QString &text)
{
    const QString name = text.section(QLatin1Char('@'), 0, 0);
    const QString rest = text.section(QLatin1Char('@'), 1);
    return DeviceInfo(name, rest.section(QLatin1Char('#'), 0, 0), rest.section(QLatin1Char('#'), 1));
}

QWidget *rowWidget(QuorilDeviceListView &view, int row)
{
    return view.itemWidget(view.item(row));
}

// Every row as "name@ip", top to bottom.
QStringList rows(QuorilDeviceListView &view)
{
    QStringList out;
    for (int i = 0; i < view.count(); ++i) {
        QWidget *row = rowWidget(view, i);
        out << row->findChild<QLabel *>(QStringLiteral("name"))->text() + QLatin1Char('@') +
                   row->findChild<QLabel *>(QStringLiteral("ip"))->text();
    }
    return out;
}

QLabel *notice(QuorilDeviceListView &view)
{
    // The search stays at direct children because the labels inside rows sit deeper, below the
    // list's viewport. An empty name matches any label, and null means that no notice exists.
    return view.findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
}

// Hands the entries over as one report and returns once the view has no pending changes, so a test
// can check the rows right after it.
void report(QuorilDeviceListView &view, const QStringList &entries)
{
    QList<DeviceInfo> list;
    for (const QString &entry : entries)
        list << device(entry);
    view.updateDeviceList(&list);
    // Rows beyond one pass's share follow in later passes.
    while (view.pendingChanges() > 0)
        QCoreApplication::processEvents();
}

void deleteLaterNow()
{
    // processEvents() does not deliver deferred deletions, so they are sent here by hand. Without
    // this, a notice or row waiting for deletion could still be found as a child.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

// Drives the view through its two inputs, updateDeviceList() and purgeStaleDevices(), and reads
// the result back from the row widgets. The tests use a new view each time, so no rows carry over;
// only the installed translator is shared.
class TestDeviceList : public QObject
{
    Q_OBJECT

    QTranslator mTranslator;

private slots:
    void initTestCase()
    {
        QVERIFY(mTranslator.load(QStringLiteral(":/res/res/en.qm")));
        QCoreApplication::installTranslator(&mTranslator);
    }

    // Steps: "purge", or a report of space-separated "name@ip#feature" records.
    void reportsAndPurges_data()
    {
        // The steps run in order on one view. "expected" lists the rows from top to bottom after
        // the last step.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("noticeShown");

        QTest::newRow("nothing reported") << QStringList() << QStringList() << true;
        // One step that reports nothing, unlike the row above, which has no steps at all.
        QTest::newRow("empty report") << QStringList{""} << QStringList() << true;
        QTest::newRow("new receivers in report order")
            << QStringList{"A@10.0.0.1#0 B@10.0.0.2#0"} << QStringList{"A@10.0.0.1", "B@10.0.0.2"} << false;
        QTest::newRow("reported twice in one list") << QStringList{"A@10.0.0.1#0 A@10.0.0.1#0"}
                                                    << QStringList{"A@10.0.0.1"} << false;
        // The address tells receivers apart, not the name: one name at two addresses makes two
        // rows.
        QTest::newRow("same name at two addresses")
            << QStringList{"A@10.0.0.1#0 A@10.0.0.2#0"} << QStringList{"A@10.0.0.1", "A@10.0.0.2"} << false;
        // C arrives at A's address, so it takes over row 0 instead of being added below B.
        QTest::newRow("new name at a known address keeps its place")
            << QStringList{"A@10.0.0.1#0 B@10.0.0.2#0", "C@10.0.0.1#0"} << QStringList{"C@10.0.0.1", "B@10.0.0.2"}
            << false;
        QTest::newRow("new features at a known address")
            << QStringList{"A@10.0.0.1#0 B@10.0.0.2#0", "A@10.0.0.1#40"} << QStringList{"A@10.0.0.1", "B@10.0.0.2"}
            << false;
        // The first purge uses up the mark left by A's report. C is then heard at the same
        // address, so the second purge finds the row fresh and keeps it under its new name.
        QTest::newRow("renamed, then purged: the new name was heard")
            << QStringList{"A@10.0.0.1#0", "purge", "C@10.0.0.1#0", "purge"} << QStringList{"C@10.0.0.1"} << false;
        QTest::newRow("renamed and back within one purge interval")
            << QStringList{"A@10.0.0.1#0 C@10.0.0.1#0 A@10.0.0.1#0", "purge"} << QStringList{"A@10.0.0.1"} << false;
        QTest::newRow("purge keeps what was heard")
            << QStringList{"A@10.0.0.1#0 B@10.0.0.2#0", "purge"} << QStringList{"A@10.0.0.1", "B@10.0.0.2"} << false;
        // All three were heard before the first purge, so it removes none. Only B is heard between
        // the two purges, so the second one drops A and C.
        QTest::newRow("purge drops what was not heard since the last one")
            << QStringList{"A@10.0.0.1#0 B@10.0.0.2#0 C@10.0.0.3#0", "purge", "B@10.0.0.2#0", "purge"}
            << QStringList{"B@10.0.0.2"} << false;
        // It takes two purges to lose a row: the first still counts the report before it, and the
        // second finds nothing new.
        QTest::newRow("last row purged brings the notice back")
            << QStringList{"A@10.0.0.1#0", "purge", "purge"} << QStringList() << true;
        QTest::newRow("next report removes the notice again")
            << QStringList{"A@10.0.0.1#0", "purge", "purge", "B@10.0.0.2#0"} << QStringList{"B@10.0.0.2"} << false;
        QTest::newRow("purge of an empty list") << QStringList{"purge"} << QStringList() << true;
    }

    void reportsAndPurges()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, expected);
        QFETCH(bool, noticeShown);

        QuorilDeviceListView view;
        for (const QString &step : steps) {
            if (step == QLatin1String("purge"))
                view.purgeStaleDevices();
            else
                report(view, step.split(QLatin1Char(' '), Qt::SkipEmptyParts));
        }
        // Has to come before the checks, since the notice is looked up among the view's children.
        deleteLaterNow();
        QCOMPARE(rows(view), expected);
        QLabel *label = notice(view);
        QCOMPARE(label != nullptr, noticeShown);
        if (label)
            QCOMPARE(label->text(), QStringLiteral("Searching devices..."));
    }

    // A receiver that keeps answering keeps its widget; a changed name or feature set
    // is shown on the same widget, and its Connect button asks for what it says now.
    void answeringReceiverKeepsItsRow()
    {
        QuorilDeviceListView view;
        report(view, {"A@10.0.0.1#0", "B@10.0.0.2#0"});
        // A QPointer turns null when its widget is deleted, so the comparisons below also catch a
        // row that was destroyed and built again.
        QPointer<QWidget> a = rowWidget(view, 0);
        QPointer<QWidget> b = rowWidget(view, 1);
        for (int round = 0; round < 3; ++round) {
            // The report order is the reverse of the row order, which shows that rows do not move
            // to follow the latest report. Both addresses are heard before each purge, so neither
            // row is dropped.
            report(view, {"B@10.0.0.2#0", "A@10.0.0.1#0"});
            view.purgeStaleDevices();
        }
        deleteLaterNow();
        QCOMPARE(rowWidget(view, 0), a.data());
        QCOMPARE(rowWidget(view, 1), b.data());

        // The feature goes from 0 to 200, which turns the Windows flag on and leaves the password
        // flag off. B is missing from this report but stays, because no purge follows.
        report(view, {"A2@10.0.0.1#200"});
        deleteLaterNow();
        QCOMPARE(rowWidget(view, 0), a.data());
        QCOMPARE(rowWidget(view, 1), b.data());
        QCOMPARE(rows(view), (QStringList{"A2@10.0.0.1", "B@10.0.0.2"}));
        // The row is known here only as a QWidget, so its signal has to be named as a string.
        QSignalSpy rowSpy(a.data(), SIGNAL(connect_device(QString, bool, QString, bool)));
        QTest::mouseClick(a->findChild<QPushButton *>(QStringLiteral("btnConnect")), Qt::LeftButton);
        QCOMPARE(rowSpy.size(), 1);
        QCOMPARE(rowSpy.at(0), (QVariantList{"10.0.0.1", true, "A2", false}));
    }

    // Any host can answer discovery, from as many addresses as it likes: the rows stop
    // at the cap, a merge changes no more than so many rows before the window's next
    // pass, and a full list keeps its rows ahead of new addresses, which get in only
    // as a purge frees rows.
    void rowsAreCapped()
    {
        QuorilDeviceListView view;
        const int cap = QuorilDeviceListView::kMaxRows;
        QStringList batch;
        for (int i = 0; i < cap; ++i)
            batch << QStringLiteral("R%1@10.1.%2.%3#0").arg(i).arg(i / 200).arg(i % 200 + 1);
        QList<DeviceInfo> all;
        for (const QString &entry : batch)
            all << device(entry);
        // Called directly and not through report(), which would wait for all passes and hide how
        // many rows the first one adds.
        view.updateDeviceList(&all);
        QVERIFY2(view.count() >= 1 && view.count() <= QuorilDeviceListView::kRowChangesPerPass,
                 qPrintable(QString::number(view.count())));
        QTRY_COMPARE(view.pendingChanges(), 0);
        QCOMPARE(view.count(), cap);
        // Keeps the order of the full list, to prove below that the newcomers moved or replaced
        // nothing.
        const QStringList full = rows(view);

        // New addresses, and one of the rows under a new name: only the rename shows.
        report(view, {"New@10.9.9.9#0", "R0 renamed@10.1.0.1#0", "Newer@10.9.9.8#0"});
        QTRY_COMPARE(view.pendingChanges(), 0);
        QCOMPARE(view.count(), cap);
        // The renamed entry has the address of i = 0, so the change shows in the first row. The
        // two new addresses find no free row.
        QCOMPARE(rows(view).first(), QStringLiteral("R0 renamed@10.1.0.1"));
        QCOMPARE(rows(view).mid(1), full.mid(1));

        // All but the first two rows fall silent: the purge frees their rows.
        view.purgeStaleDevices(); // the interval of the reports above
        // Only these two addresses are heard in the new interval, so the next purge removes the
        // other cap - 2 rows.
        report(view, {"R0 renamed@10.1.0.1#0", "R1@10.1.0.2#0"});
        view.purgeStaleDevices();
        QTRY_COMPARE(view.pendingChanges(), 0);
        QCOMPARE(rows(view), (QStringList{"R0 renamed@10.1.0.1", "R1@10.1.0.2"}));
        // Now the newcomers get in.
        report(view, {"New@10.9.9.9#0"});
        // A newcomer goes to the end, after the two surviving rows, which makes three addresses.
        QCOMPARE(rows(view).last(), QStringLiteral("New@10.9.9.9"));
        QCOMPARE(view.shownAddresses().size(), 3);
    }

    void rowTexts()
    {
        QuorilDeviceListView view;
        // The name would look different if it were read as markup: a bold "Hi" followed by a
        // single "&". It has to appear character by character.
        const QString markup = QStringLiteral("<b>Hi</b>&amp;");
        report(view, {markup + "@10.1.2.3#0"});
        QWidget *row = rowWidget(view, 0);
        auto *name = row->findChild<QLabel *>(QStringLiteral("name"));
        auto *ip = row->findChild<QLabel *>(QStringLiteral("ip"));
        QCOMPARE(name->text(), markup);
        QCOMPARE(name->textFormat(), Qt::PlainText);
        // The tooltip too shows the characters themselves, as a tooltip reads its text.
        QTextDocument tip;
        // A tooltip has no text format setting and guesses whether its text is rich. The test
        // makes the same guess and compares what would be displayed, so both plain and escaped
        // text can pass.
        if (Qt::mightBeRichText(name->toolTip()))
            tip.setHtml(name->toolTip());
        else
            tip.setPlainText(name->toolTip());
        QCOMPARE(tip.toPlainText(), markup);
        QCOMPARE(ip->text(), QStringLiteral("10.1.2.3"));
        QCOMPARE(ip->textFormat(), Qt::PlainText);
        QCOMPARE(row->findChild<QPushButton *>(QStringLiteral("btnConnect"))->text(), QStringLiteral("Connect"));
    }

    void connectButton_data()
    {
        QTest::addColumn<QString>("feature");
        QTest::addColumn<bool>("windows");
        QTest::addColumn<bool>("password");
        // The feature is read as hexadecimal bits: 0x200 marks a Windows receiver and 0x40 one
        // with a password, so 240 sets both.
        QTest::newRow("240: Windows receiver with password") << "240" << true << true;
        QTest::newRow("200: Windows receiver") << "200" << true << false;
        QTest::newRow("40: other receiver with password") << "40" << false << true;
        QTest::newRow("0: other receiver") << "0" << false << false;
        // ffffffff does not fit a signed 32-bit integer, so this row fails if the text is parsed
        // as one.
        QTest::newRow("all bits") << "ffffffff" << true << true;
        // Text that is not fully hexadecimal counts as no features, even though it ends in 40.
        QTest::newRow("not hexadecimal") << "zz40" << false << false;
        QTest::newRow("empty") << "" << false << false;
    }

    void connectButton()
    {
        QFETCH(QString, feature);
        QFETCH(bool, windows);
        QFETCH(bool, password);

        QuorilDeviceListView view;
        view.resize(400, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // The receiver under test is in the second row, so a button that always asked for the
        // first one would be noticed.
        report(view, {"Other@10.0.0.9#0", "Lounge@10.0.0.7#" + feature});
        QWidget *row = rowWidget(view, 1);
        QSignalSpy rowSpy(row, SIGNAL(connect_device(QString, bool, QString, bool)));
        // The row's signal carries the password flag as its fourth value. The list's signal has
        // only address, Windows flag and name, and is sent once the request may go ahead.
        QSignalSpy listSpy(&view, &QuorilDeviceListView::connect_device_signal);

        // A receiver that wants a password gets the password dialog first; cancelling it
        // sends no connect request.
        bool dialogShown = false;
        if (password) {
            // Queued before the click, because the click does not return while the modal dialog is
            // open. The timer then fires inside the dialog's own event loop and presses Cancel
            // there. The captured local is still alive at that point, as this function is waiting
            // in the click.
            QTimer::singleShot(0, this, [&dialogShown] {
                QWidget *modal = QApplication::activeModalWidget();
                dialogShown = modal && modal->inherits("PassWorddialog");
                if (modal)
                    QTest::mouseClick(modal->findChild<QPushButton *>(QStringLiteral("btn_Cancel")), Qt::LeftButton);
            });
        }
        QTest::mouseClick(row->findChild<QPushButton *>(QStringLiteral("btnConnect")), Qt::LeftButton);

        // The row reports the click in both cases; with a password only the list's signal is held
        // back.
        QCOMPARE(rowSpy.size(), 1);
        QCOMPARE(rowSpy.at(0), (QVariantList{"10.0.0.7", windows, "Lounge", password}));
        QCOMPARE(dialogShown, password);
        if (password) {
            QCOMPARE(listSpy.size(), 0);
        } else {
            QCOMPARE(listSpy.size(), 1);
            QCOMPARE(listSpy.at(0), (QVariantList{"10.0.0.7", windows, "Lounge"}));
        }
    }

    void noticeCoversTheList()
    {
        QuorilDeviceListView view;
        view.resize(320, 480);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QLabel *label = notice(view);
        QVERIFY(label);
        QVERIFY(label->isVisible());
        // The notice fills the view exactly, with no margin.
        QCOMPARE(label->size(), QSize(320, 480));
        view.resize(500, 200);
        // The label may follow the resize only after further events, so this comparison retries.
        QTRY_COMPARE(label->size(), QSize(500, 200));
    }

    void translations_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("connect");
        QTest::addColumn<QString>("searching");
        QTest::newRow("en") << ":/res/res/en.qm" << "Connect" << "Searching devices...";
        QTest::newRow("zh") << ":/res/res/zh.qm" << QStringLiteral("连接") << QStringLiteral("正在搜索设备...");
    }

    void translations()
    {
        QFETCH(QString, file);
        QFETCH(QString, connect);
        QFETCH(QString, searching);
        QTranslator translator;
        QVERIFY(translator.load(file));
        // The shared English translator is taken out first, and the view is built only after the
        // swap, so its texts are looked up in the file under test.
        QCoreApplication::removeTranslator(&mTranslator);
        QCoreApplication::installTranslator(&translator);

        QuorilDeviceListView view;
        QCOMPARE(notice(view)->text(), searching);
        report(view, {"A@10.0.0.1#0"});
        QCOMPARE(rowWidget(view, 0)->findChild<QPushButton *>()->text(), connect);

        // Puts the English texts back for the tests that run later.
        QCoreApplication::removeTranslator(&translator);
        QCoreApplication::installTranslator(&mTranslator);
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because the class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(TestDeviceList)
#include "tst_devicelist.moc"
