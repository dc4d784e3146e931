// Discovery feeding the receiver list as the main window wires them: a receiver that
// starts answering is listed within 5 s, one that falls silent is dropped 8 to 16 s
// after its last answer, by the purge on every second 4000 ms housekeeping tick.
#include "core/discovery/desktop_mdns.h"
#include "ui/quorildevicelistview.h"

#include "receiverpeer.h"
#include "testenv.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QTranslator>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

class TestDeviceListDiscovery : public QObject
{
    Q_OBJECT
private slots:
    void receiverComesAndGoes()
    {
        QVERIFY(!testenv::receiverNamespace().isEmpty());
        QTranslator translator;
        QVERIFY(translator.load(QStringLiteral(":/res/res/en.qm")));
        QCoreApplication::installTranslator(&translator);

        QuorilDeviceListView view;
        view.resize(400, 460);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        desktop_mdns mdns;
        connect(&mdns, &desktop_mdns::notifyResults, &view, [&view](void *p) {
            auto *list = static_cast<QList<DeviceInfo> *>(p);
            view.updateDeviceList(list);
            delete list;
        });
        mdns.startDiscovery();

        // The main window's housekeeping: purge on every second tick.
        int ticks = 0, purges = 0;
        qint64 droppedAt = 0;
        QTimer housekeeping;
        housekeeping.setTimerType(Qt::PreciseTimer);
        connect(&housekeeping, &QTimer::timeout, &view, [&] {
            if (++ticks % 2 != 0)
                return;
            view.purgeStaleDevices();
            ++purges;
            if (view.count() == 0 && droppedAt == 0)
                droppedAt = QDateTime::currentMSecsSinceEpoch();
        });
        housekeeping.start(4000);

        auto notice = [&view] { return view.findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly); };
        QVERIFY(notice());
        QCOMPARE(notice()->text(), QStringLiteral("Searching devices..."));

        // Start the receiver after discovery's first probe, so that the next one has to find it.
        QTest::qWait(1000);
        ReceiverPeer peer;
        QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("discovery"), QStringLiteral("--set"),
                            QStringLiteral("discovery.reply=0:Lounge:1:d:a:feature=0:")}));
        // The 5 s count from the moment the receiver answers its control socket (and so
        // the probes), not from before its process started: on a loaded machine the
        // interpreter alone can take seconds to come up.
        QTRY_COMPARE_WITH_TIMEOUT(view.count(), 1, 5000);
        QCOMPARE(view.itemWidget(view.item(0))->findChild<QLabel *>(QStringLiteral("name"))->text(),
                 QStringLiteral("Lounge"));
        QCOMPARE(view.itemWidget(view.item(0))->findChild<QLabel *>(QStringLiteral("ip"))->text(),
                 testenv::receiverIp());
        QVERIFY(!notice());

        // While it answers, purges keep the same row.
        QPointer<QWidget> row = view.itemWidget(view.item(0));
        const int purgesBefore = purges;
        QTRY_VERIFY_WITH_TIMEOUT(purges > purgesBefore, 10000);
        QCOMPARE(view.count(), 1);
        QCOMPARE(view.itemWidget(view.item(0)), row.data());

        QVERIFY(peer.set(QStringLiteral("discovery"), QStringLiteral("silent"), true));
        QTRY_VERIFY_WITH_TIMEOUT(droppedAt != 0, 20000);
        QVERIFY(notice());

        double lastReply = 0;
        for (const QJsonValue &rec : peer.records(QStringLiteral("discovery"))) {
            const QJsonObject obj = rec.toObject();
            if (obj.value(QStringLiteral("kind")).toString() == QLatin1String("reply"))
                lastReply = qMax(lastReply, obj.value(QStringLiteral("time")).toDouble());
        }
        QVERIFY(lastReply > 0);
        // Both clocks are the machine's wall clock; a little slack for timer and delivery latency.
        const qint64 silentFor = droppedAt - qint64(lastReply * 1000);
        qInfo("dropped %lld ms after the last reply", silentFor);
        QVERIFY2(silentFor >= 8000 - 100 && silentFor <= 16000 + 300, qPrintable(QString::number(silentFor)));

        QCoreApplication::removeTranslator(&translator);
    }

    // A receiver that wants a password is connected only after it accepted the
    // password typed into the dialog (checked by the receiver on TCP 8121).
    void passwordProtectedReceiver()
    {
        QuorilDeviceListView view;
        view.resize(400, 460);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        desktop_mdns mdns;
        connect(&mdns, &desktop_mdns::notifyResults, &view, [&view](void *p) {
            auto *list = static_cast<QList<DeviceInfo> *>(p);
            view.updateDeviceList(list);
            delete list;
        });
        ReceiverPeer peer;
        QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("discovery,keepalive"), QStringLiteral("--set"),
                            QStringLiteral("discovery.reply=0:Vault:1:d:a:feature=40:")}));
        mdns.startDiscovery();
        QTRY_COMPARE_WITH_TIMEOUT(view.count(), 1, 10000);

        QSignalSpy connectSpy(&view, &QuorilDeviceListView::connect_device_signal);
        QTimer::singleShot(0, this, [] {
            QWidget *modal = QApplication::activeModalWidget();
            QVERIFY(modal && modal->inherits("PassWorddialog"));
            QTest::keyClicks(modal->findChild<QLineEdit *>(QStringLiteral("lineEdit")), QStringLiteral("secret"));
            QTest::mouseClick(modal->findChild<QPushButton *>(QStringLiteral("btn_OK")), Qt::LeftButton);
        });
        QTest::mouseClick(view.itemWidget(view.item(0))->findChild<QPushButton *>(QStringLiteral("btnConnect")),
                          Qt::LeftButton);
        QCOMPARE(connectSpy.size(), 1);
        QCOMPARE(connectSpy.at(0), (QVariantList{testenv::receiverIp(), false, QStringLiteral("Vault")}));
        QVERIFY(!peer.waitForRecords(QStringLiteral("keepalive"), QString(), 1, 5000).isEmpty());
    }
};

QTEST_MAIN(TestDeviceListDiscovery)
#include "tst_devicelist_discovery.moc"
