// The main window against what a hostile LAN host or receiver sends it: a host
// that floods discovery with a new name in every reply, and receiver names far
// longer than any room the window has for them.
#include "core/settings/settings.h"
#include "ui/quorildevicelistview.h"
#include "ui/quorilwindowcient.h"

#include "latencyprobe.h"
#include "owntime.h"
#include "procmemory.h"
#include "receiverpeer.h"
#include "testenv.h"
#include "windowdriver.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTextDocument>
#include <QTextLayout>
#include <QTranslator>
#include <QtTest>

#include <memory>

#include <time.h>

namespace {

// A tooltip's text as the user reads it.
QString plainTip(const QString &tip)
{
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

QStringList listedNames(QuorilDeviceListView *list)
{
    QStringList names;
    for (int i = 0; i < list->count(); ++i)
        if (QWidget *row = list->itemWidget(list->item(i)))
            names << row->findChild<QLabel *>(QStringLiteral("name"))->text();
    return names;
}

// How many lines the label's text takes at the label's width, wrapped as the label wraps it.
int linesShown(const QLabel *label)
{
    QTextLayout layout(label->text(), label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(label->contentsRect().width());
        ++lines;
    }
    layout.endLayout();
    return lines;
}

const QChar kEllipsis(0x2026);

// The clock the simulated receiver stamps its records with (Python's time.monotonic()).
qint64 monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

class TestMainWindowHostile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(!testenv::receiverNamespace().isEmpty());
        QVERIFY(mTranslator.load(QStringLiteral(":/res/res/en.qm")));
        QCoreApplication::installTranslator(&mTranslator);
        setClientName(QStringLiteral("Tester"));
    }

    void discoveryFloodKeepsTheWindowAnswering();
    void floodFromManyAddressesKeepsTheRealReceiver();
    void receiverNamesKeepToTheirRoom_data();
    void receiverNamesKeepToTheirRoom();

private:
    QTranslator mTranslator;
};

// 2,000 replies a second for 5 s, each with a new name: the window goes on answering,
// the host keeps one row, updated in place, and the memory the burst took is given back.
void TestMainWindowHostile::discoveryFloodKeepsTheWindowAnswering()
{
    ReceiverPeer peer;
    QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("discovery"), QStringLiteral("--set"),
                        QStringLiteral("discovery.reply=0:Flood start:1:d:a:feature=0:")}));
    QuorilWindowCient window;
    window.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *list = window.findChild<QuorilDeviceListView *>(QStringLiteral("listWidget"));
    QTRY_COMPARE_WITH_TIMEOUT(listedNames(list), QStringList{"Flood start"}, 20000);
    QPointer<QWidget> row = list->itemWidget(list->item(0));
    // From now on only the flood speaks for the host.
    QVERIFY(peer.set(QStringLiteral("discovery"), QStringLiteral("silent"), true));
    QTest::qWait(500);
    QVERIFY(procmemory::resetPeak());
    const qint64 before = procmemory::mib("VmRSS:");
    const qint64 heldBefore = procmemory::heldKiB();

    LatencyProbe probe;
    QVERIFY(peer.call(QStringLiteral("discovery"), QStringLiteral("flood"),
                      QJsonObject{{"text", "0:Flood {n}:1:d:a:feature=0:"},
                                  {"to", testenv::senderIp()},
                                  {"rate", 2000},
                                  {"seconds", 5}})
                .toBool());
    probe.start();
    // No call to the receiver meanwhile: the test's own waits must not count as the window's.
    QTest::qWait(6000);
    const qint64 gap = probe.worstGap();
    const QJsonArray done = peer.waitForRecords(QStringLiteral("discovery"), QStringLiteral("flood_done"), 1, 60000);
    QVERIFY(!done.isEmpty());
    const int sent = done.first().toObject().value("data").toObject().value("sent").toInt();
    const qint64 peak = procmemory::mib("VmHWM:") - before;
    // The last replies of the burst have been merged by now; what is left is the window's own.
    QTest::qWait(1000);
    const qint64 kept = procmemory::mib("VmRSS:") - before;
    // What the program's allocations still hold: the resident size of a sanitized build
    // also carries what it freed, held back in quarantine.
    const qint64 held = (procmemory::heldKiB() - heldBefore) / 1024;
    const QStringList names = listedNames(list);
    qInfo("%d replies sent; longest stop of the window %lld ms; memory: %lld MiB before, peak +%lld MiB, "
          "+%lld MiB after the burst, of it held by allocations +%lld MiB",
          sent, gap, before, peak, kept, held);

    // A sanitized build runs the window's own code several times slower.
    QVERIFY2(gap <= (kSanitized ? 300 : 100), qPrintable(QString::number(gap)));
    QVERIFY2(held <= 16, qPrintable(QString::number(held)));
    QCOMPARE(sent, 10000);
    QCOMPARE(names.size(), 1);
    QVERIFY2(names.first().startsWith(QLatin1String("Flood ")) && names.first() != QLatin1String("Flood start"),
             qPrintable(names.first()));
    QCOMPARE(list->itemWidget(list->item(0)), row.data());
}

// 20,000 replies a second from 248 addresses of the subnet (spoofed: nothing has to
// come back), a new name in each, while the real receiver answers its probes: the
// window goes on answering, the real receiver stays listed and can be connected,
// what the flood left behind is merged within a second of its end, and the memory
// it took is given back. TELVANO_FLOOD_SECONDS sets its length (8 s by default).
void TestMainWindowHostile::floodFromManyAddressesKeepsTheRealReceiver()
{
    const QString real = QStringLiteral("Real Room");
    // Short enough to be shown whole.
    const QString marker = QStringLiteral("Real Room 2");
    ReceiverPeer peer;
    QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("discovery,control,state"), QStringLiteral("--set"),
                        QStringLiteral("discovery.reply=0:%1:1:d:w:feature=200:").arg(real)}));
    QVERIFY(peer.set(QStringLiteral("control"), QStringLiteral("replies"),
                     QJsonObject{{"/Connected", "success\r\n"},
                                 {"/GetServerProperty", "server_feature=0&server_resolution=1920x1080&server_name=Real"},
                                 {"/HeartBeat", "success\r\n"},
                                 {"/disConnected", "success\r\n"}}));
    QuorilWindowCient window;
    window.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *list = window.findChild<QuorilDeviceListView *>(QStringLiteral("listWidget"));
    QTRY_COMPARE_WITH_TIMEOUT(listedNames(list), QStringList{real}, 20000);
    QTest::qWait(500);
    QVERIFY(procmemory::resetPeak());
    const qint64 before = procmemory::mib("VmRSS:");
    const qint64 heldBefore = procmemory::heldKiB();

    const QString subnet = testenv::receiverIp().section(QLatin1Char('.'), 0, 2) + QLatin1Char('.');
    QJsonArray sources;
    for (int host = 3; host <= 250; ++host)
        sources.append(subnet + QString::number(host));
    const int floodSeconds = qEnvironmentVariableIsSet("TELVANO_FLOOD_SECONDS")
                                 ? qMax(2, qEnvironmentVariableIntValue("TELVANO_FLOOD_SECONDS"))
                                 : 8;
    QVERIFY(peer.call(QStringLiteral("discovery"), QStringLiteral("flood"),
                      QJsonObject{{"text", "0:Flood {n}:1:d:a:feature=0:"},
                                  {"to", testenv::senderIp()},
                                  {"rate", 20000},
                                  {"seconds", floodSeconds},
                                  {"sources", sources},
                                  {"last_text", QStringLiteral("0:%1:1:d:w:feature=200:").arg(marker)}})
                .toBool());
    LatencyProbe probe;
    probe.start();
    QElapsedTimer clock;
    clock.start();

    // Whether the real receiver is listed, looked at every 100 ms of the flood. Each look
    // also notes how long discovery's thread and the window's have waited for a processor,
    // so that the time to the new name can leave out the machine's share.
    int looks = 0;
    QStringList missed;
    struct Waited
    {
        qint64 atMs, discovery, window;
    };
    QList<Waited> waits;
    auto noteWaits = [&waits] {
        waits.append({monotonicMs(), owntime::runQueueWaitMsOf("desktop_mdns"), owntime::runQueueWaitMs()});
    };
    noteWaits();
    QTimer watch;
    watch.setInterval(100);
    connect(&watch, &QTimer::timeout, [&] {
        noteWaits();
        ++looks;
        const QStringList names = listedNames(list);
        if (!names.contains(real) && !names.contains(marker))
            missed << QString::number(clock.elapsed());
    });
    watch.start();

    // Halfway through, the user connects to it. No call to the simulated receiver
    // meanwhile: the test's own waits must not count as the window's.
    QTest::qWait(floodSeconds * 500);
    // Every check waits for the end, so that the figures are printed whatever fails.
    int realRow = -1;
    const QStringList halfway = listedNames(list);
    for (int i = 0; i < halfway.size(); ++i)
        if (halfway.at(i) == real)
            realRow = i;
    qint64 connectedAt = -1;
    if (realRow >= 0) {
        QTest::mouseClick(list->itemWidget(list->item(realRow))->findChild<QPushButton *>(QStringLiteral("btnConnect")),
                          Qt::LeftButton);
        if (QTest::qWaitFor([&] { return windowdriver::page(&window) == QLatin1String("page_mirroring"); }, 10000))
            connectedAt = clock.elapsed();
        QVERIFY(QMetaObject::invokeMethod(&window, "on_btnDisconnect_clicked"));
    }

    // The flood's end is followed by the receiver's new name: shown within a second
    // unless a backlog of the flood stands before it.
    qint64 markerShownMs = 0;
    QElapsedTimer waited;
    waited.start();
    while (!listedNames(list).contains(marker) && waited.elapsed() < (floodSeconds + 30) * 1000)
        QTest::qWait(5);
    markerShownMs = monotonicMs();
    noteWaits();
    watch.stop();
    const qint64 gap = probe.worstGap();
    const QJsonArray done = peer.waitForRecords(QStringLiteral("discovery"), QStringLiteral("flood_done"), 1, 60000);
    QVERIFY(!done.isEmpty());
    const QJsonObject flood = done.first().toObject().value("data").toObject();
    const int sent = flood.value("sent").toInt();
    const qint64 endMs = qint64(flood.value("end_ms").toDouble());
    const qint64 backlogMs = markerShownMs - endMs;
    // From the last look before the flood's end: the longer of the two threads' waits.
    Waited from = waits.first();
    for (const Waited &w : waits)
        if (w.atMs <= endMs)
            from = w;
    const Waited &to = waits.last();
    const qint64 backlogWaitedMs = qMax(to.discovery - from.discovery, to.window - from.window);
    const qint64 peak = procmemory::mib("VmHWM:") - before;
    QTest::qWait(qMax<qint64>(0, 5000 - backlogMs));
    const qint64 kept = procmemory::mib("VmRSS:") - before;
    const qint64 held = (procmemory::heldKiB() - heldBefore) / 1024;
    qInfo("%d replies from %d addresses in %d s; longest stop of the window %lld ms; real receiver missed %lld of "
          "%d looks, connected %lld ms into the flood; new name shown %lld ms after the flood's end (%lld ms "
          "of it waiting for a processor); rows %d; "
          "memory: %lld MiB before, peak +%lld MiB, +%lld MiB 5 s after, of it held by allocations +%lld MiB",
          sent, int(sources.size()), floodSeconds, gap, qint64(missed.size()), looks, connectedAt, backlogMs,
          backlogWaitedMs, list->count(), before, peak, kept, held);

    QCOMPARE(sent, 20000 * floodSeconds);
    QVERIFY2(gap <= 100 * kSlowdown, qPrintable(QString::number(gap)));
    QVERIFY2(missed.isEmpty(), qPrintable(missed.join(QLatin1Char(' ')).left(300)));
    QVERIFY2(connectedAt >= 0, qPrintable(halfway.join(QLatin1Char('|')).left(300)));
    QVERIFY2(listedNames(list).contains(marker), qPrintable(listedNames(list).join(QLatin1Char('|')).left(300)));
    QVERIFY2(backlogMs - backlogWaitedMs <= 1000 * kSlowdown,
             qPrintable(QStringLiteral("%1 - %2").arg(backlogMs).arg(backlogWaitedMs)));
    QVERIFY(list->count() <= QuorilDeviceListView::kMaxRows);
    // What the program's allocations still hold 5 s after: the resident size of a
    // sanitized build also carries what it freed (its quarantine, and the chunks its
    // allocator keeps), which a busy machine leaves it no time to hand back.
    QVERIFY2(held <= 20, qPrintable(QString::number(held)));
}

void TestMainWindowHostile::receiverNamesKeepToTheirRoom_data()
{
    QTest::addColumn<QString>("name");    // what the receiver calls itself, in discovery and its properties
    QTest::addColumn<QString>("feature"); // its property's server_feature
    QTest::addColumn<QString>("suffix");  // what the window adds to the name
    QTest::newRow("one word of 100,000 characters") << QString(100000, QLatin1Char('N')) << "0" << QString();
    QTest::newRow("100,000 characters of words, moderator")
        << QStringLiteral("Room ").repeated(20000) << "16384" << QStringLiteral("(Moderator mode)");
}

// The name goes into the list's row and the connected page, elided to the room they
// have, whole (as far as it is kept) in their tooltips; the window keeps its size.
void TestMainWindowHostile::receiverNamesKeepToTheirRoom()
{
    QFETCH(QString, name);
    QFETCH(QString, feature);
    QFETCH(QString, suffix);
    const QString kept = name.left(128);
    // A discovery reply holds at most what one datagram carries; its name is not the property's.
    const QString discovered = QStringLiteral("Lobby ") + name.left(60000);

    ReceiverPeer peer;
    QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("discovery,control,state")}));
    QVERIFY(peer.set(QStringLiteral("discovery"), QStringLiteral("reply"),
                     QStringLiteral("0:%1:1:d:w:feature=200:").arg(discovered)));
    QVERIFY(peer.set(QStringLiteral("control"), QStringLiteral("replies"),
                     QJsonObject{{"/Connected", "success\r\n"},
                                 // The link reads so much of a reply: the name goes last.
                                 {"/GetServerProperty",
                                  QStringLiteral("server_feature=%1&server_resolution=1920x1080&server_name=%2")
                                      .arg(feature, name)},
                                 {"/HeartBeat", "success\r\n"},
                                 {"/disConnected", "success\r\n"}}));
    QuorilWindowCient window;
    window.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QSize size = window.size();

    auto *list = window.findChild<QuorilDeviceListView *>(QStringLiteral("listWidget"));
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, 20000);
    auto *rowName = list->itemWidget(list->item(0))->findChild<QLabel *>(QStringLiteral("name"));
    QVERIFY(rowName->text().endsWith(kEllipsis));
    QVERIFY(rowName->fontMetrics().horizontalAdvance(rowName->text()) <= rowName->width());
    QCOMPARE(plainTip(rowName->toolTip()), discovered.left(128));

    QTest::qWait(200);
    const qint64 before = procmemory::mib("VmRSS:");
    QVERIFY(windowdriver::connectToReceiver(&window));
    auto *label = window.findChild<QLabel *>(QStringLiteral("label_mirror"));
    // The property's name replaces the one from discovery once it has come.
    QTRY_VERIFY_WITH_TIMEOUT(label->text().startsWith(name.left(4)), 10000);
    QTest::qWait(300);
    const qint64 grown = procmemory::mib("VmRSS:") - before;
    qInfo("window %dx%d, name label %d px wide showing %d characters on %d lines; memory +%lld MiB",
          window.width(), window.height(), label->width(), int(label->text().size()), linesShown(label), grown);

    QCOMPARE(window.size(), size);
    QVERIFY(label->geometry().right() < window.width());
    QCOMPARE(plainTip(label->toolTip()), kept + suffix);
    QVERIFY2(label->text().endsWith(kEllipsis + suffix), qPrintable(label->text().right(20)));
    QVERIFY(kept.startsWith(label->text().chopped(suffix.size() + 1)));
    QVERIFY(linesShown(label) <= 2);
    QVERIFY2(grown <= (kSanitized ? 96 : 32), qPrintable(QString::number(grown)));
}

QTEST_MAIN(TestMainWindowHostile)
#include "tst_mainwindow_hostile.moc"
