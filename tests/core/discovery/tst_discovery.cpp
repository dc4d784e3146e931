// Receiver discovery against the simulated receiver in the harness's namespaces:
// the probe and where it goes, when it goes, and which replies become records.
#include "core/discovery/desktop_mdns.h"
#include "platform/fake/fake_clock.h"

#include "receiverpeer.h"
#include "testenv.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

// Takes the lists discovery hands over (and, as their owner, deletes them).
class ResultCollector : public QObject
{
    Q_OBJECT
public:
    QList<QList<DeviceInfo>> lists;

    // Every record received so far, across lists, as "name|ip|feature".
    QStringList records() const
    {
        QStringList out;
        for (const QList<DeviceInfo> &list : lists)
            for (const DeviceInfo &info : list)
                out << info.name + QLatin1Char('|') + info.ip + QLatin1Char('|') + info.feature;
        return out;
    }

public slots:
    void take(void *list)
    {
        auto *received = static_cast<QList<DeviceInfo> *>(list);
        lists.append(*received);
        delete received;
    }
};

QByteArray expectedProbe()
{
    QByteArray probe(12, '\0');
    probe += QByteArray::fromHex("0000000d");
    probe += QByteArray(4, '\0');
    probe += "FindTarnequil";
    probe += QByteArray(17, '\0');
    return probe;
}

// The harness gives every link a /24.
QString subnetBroadcast(const QString &ip)
{
    return ip.section(QLatin1Char('.'), 0, 2) + QStringLiteral(".255");
}

const QString kMarker = QStringLiteral("m:Marker:x:y:z:feature=1:");

} // namespace

class TestDiscovery : public QObject
{
    Q_OBJECT

    ReceiverPeer mPeer;

    // Starts discovery wired to a collector; waits until the receiver has seen its first probe.
    std::unique_ptr<desktop_mdns> startDiscovery(ResultCollector &collector)
    {
        auto mdns = std::make_unique<desktop_mdns>();
        connect(mdns.get(), &desktop_mdns::notifyResults, &collector, &ResultCollector::take);
        mdns->startDiscovery();
        mPeer.waitForRecords(QStringLiteral("discovery"), QStringLiteral("probe"), 1, 10000);
        return mdns;
    }

    QJsonArray probes() { return mPeer.waitForRecords(QStringLiteral("discovery"), QStringLiteral("probe"), 0, 0); }

private slots:
    void initTestCase()
    {
        QVERIFY(!testenv::receiverNamespace().isEmpty());
        QCOMPARE(testenv::senderIps().size(), 2);
        QVERIFY(mPeer.start({QStringLiteral("--services"), QStringLiteral("discovery"), QStringLiteral("--set"),
                             QStringLiteral("discovery.silent=true")}));
    }

    void init()
    {
        mPeer.set(QStringLiteral("discovery"), QStringLiteral("silent"), true);
        mPeer.clear();
    }

    void probeGoesToEveryBroadcastAddress_data()
    {
        QTest::addColumn<quint32>("startTicks");
        // A tick count below 4000 (just booted) must not hold back the first probe;
        // a count about to wrap must not stall the second.
        QTest::newRow("just booted") << quint32(1000);
        QTest::newRow("tick count wraps") << quint32(0xFFFFFF00u);
    }

    void probeGoesToEveryBroadcastAddress()
    {
        QFETCH(quint32, startTicks);
        platform::FakeClock clock(startTicks);
        platform::ScopedBackend<platform::Clock> useClock(&clock);

        QSet<QString> destinations{QStringLiteral("255.255.255.255")};
        for (const QString &ip : testenv::senderIps())
            destinations.insert(subnetBroadcast(ip));

        ResultCollector collector;
        auto mdns = startDiscovery(collector);
        QJsonArray round = mPeer.waitForRecords(QStringLiteral("discovery"), QStringLiteral("probe"), 3, 5000);
        QCOMPARE(round.size(), 3);

        // The interval has not passed while the tick count stands still or reaches exactly 4000.
        QTest::qWait(300);
        clock.advance(4000);
        QTest::qWait(500);
        QCOMPARE(probes().size(), 3);

        clock.advance(1);
        const QJsonArray all = mPeer.waitForRecords(QStringLiteral("discovery"), QStringLiteral("probe"), 6, 5000);
        QCOMPARE(all.size(), 6);
        QTest::qWait(300);
        QCOMPARE(probes().size(), 6);

        for (int first : {0, 3}) {
            QSet<QString> seen;
            for (int i = first; i < first + 3; ++i) {
                const QJsonObject data = all.at(i).toObject().value(QStringLiteral("data")).toObject();
                QCOMPARE(QByteArray::fromHex(data.value(QStringLiteral("hex")).toString().toLatin1()),
                         expectedProbe());
                QCOMPARE(data.value(QStringLiteral("from_port")).toInt(), int(desktop_mdns::kPort));
                seen.insert(data.value(QStringLiteral("to")).toString());
            }
            QCOMPARE(seen, destinations);
        }
    }

    // Each case sends its datagrams, then a valid marker reply: every record before the
    // marker came from the case, and the marker shows that nothing was left unreported.
    void replies_data()
    {
        QTest::addColumn<QJsonObject>("send");
        QTest::addColumn<QStringList>("expected");
        const QString rip = testenv::receiverIp();
        auto rec = [&](const QString &name, const QString &feature) {
            return name + QLatin1Char('|') + rip + QLatin1Char('|') + feature;
        };
        auto texts = [](const QStringList &list) { return QJsonObject{{"texts", QJsonArray::fromStringList(list)}}; };
        auto hex = [](const QByteArray &bytes) { return QJsonObject{{"hex", QString::fromLatin1(bytes.toHex())}}; };

        QTest::newRow("no reply") << QJsonObject() << QStringList();
        QTest::newRow("example reply")
            << texts({"a:Living room:x:y:z:feature=240:"}) << QStringList{rec("Living room", "240")};
        QTest::newRow("five fields") << texts({"a:Five:x:y:z"}) << QStringList();
        QTest::newRow("exactly six fields") << texts({"a:Six:x:y:z:feature=9"}) << QStringList{rec("Six", "9")};
        QTest::newRow("empty fields count") << texts({":::::"}) << QStringList{rec("", "")};
        QTest::newRow("field 5 without '='") << texts({"a:Hall:x:y:z:plain:"}) << QStringList{rec("Hall", "")};
        QTest::newRow("second '=' ends the feature")
            << texts({"a:Den:x:y:z:feature=40=junk:"}) << QStringList{rec("Den", "40")};
        QTest::newRow("zero byte cuts the fields short")
            << hex(QByteArray("a:Cut:x:y\0:z:feature=1:", 23)) << QStringList();
        QTest::newRow("zero byte inside the feature")
            << hex(QByteArray("a:Hall:x:y:z:feature=41\0ff:", 27)) << QStringList{rec("Hall", "41")};
        QTest::newRow("UTF-8 name") << texts({QStringLiteral("a:客厅 TV:x:y:z:feature=0:")})
                                    << QStringList{rec(QStringLiteral("客厅 TV"), "0")};
        QTest::newRow("empty datagram") << hex(QByteArray()) << QStringList();
        QTest::newRow("oversized garbage") << QJsonObject{{"size", 65507}} << QStringList();
        const QString longName(65000, QLatin1Char('N'));
        QTest::newRow("oversized reply: the name is cut")
            << texts({"a:" + longName + ":x:y:z:feature=2:"}) << QStringList{rec(longName.left(128), "2")};
        // A surrogate pair across the cut goes whole.
        QTest::newRow("name cut before a split character")
            << texts({"a:" + QString(127, QLatin1Char('N')) + QStringLiteral("😀tail:x:y:z:feature=2:")})
            << QStringList{rec(QString(127, QLatin1Char('N')), "2")};
        QTest::newRow("two replies from one host: its latest counts")
            << texts({"a:One:x:y:z:feature=0:", "a:Two:x:y:z:feature=200:"}) << QStringList{rec("Two", "200")};
    }

    void replies()
    {
        QFETCH(QJsonObject, send);
        QFETCH(QStringList, expected);

        ResultCollector collector;
        auto mdns = startDiscovery(collector);
        const QString to = testenv::senderIp();
        if (!send.isEmpty()) {
            send.insert(QStringLiteral("to"), to);
            QVERIFY(mPeer.call(QStringLiteral("discovery"), QStringLiteral("send"), send).toInt() >= 1);
        }
        // Give discovery a few polls with only the case's datagrams (and its own looped-back probes).
        QTest::qWait(300);
        mPeer.call(QStringLiteral("discovery"), QStringLiteral("send"),
                   QJsonObject{{"to", to}, {"text", kMarker}});

        const QString marker = QStringLiteral("Marker|") + testenv::receiverIp() + QStringLiteral("|1");
        QTRY_VERIFY_WITH_TIMEOUT(collector.records().contains(marker), 5000);
        QCOMPARE(collector.records(), expected + QStringList{marker});
        for (const QList<DeviceInfo> &list : collector.lists) {
            QVERIFY2(!list.isEmpty(), "an empty list was reported");
            for (const DeviceInfo &info : list)
                QVERIFY(info.reserved1 == 0 && info.reserved2 == 0 && info.reserved3 == 0);
        }
    }

    // Receivers are IPv4 hosts: an IPv6 sender gives no receiver, an IPv4-mapped one its plain address.
    void replySenders_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("ip"); // empty: no receiver
        QTest::newRow("IPv4") << "10.1.2.3" << "10.1.2.3";
        QTest::newRow("IPv4-mapped") << "::ffff:10.1.2.3" << "10.1.2.3";
        QTest::newRow("IPv6 link-local") << "fe80::1" << "";
        QTest::newRow("IPv6 loopback") << "::1" << "";
        QTest::newRow("no address") << "" << "";
    }
    void replySenders()
    {
        QFETCH(QString, sender);
        QFETCH(QString, ip);
        const std::optional<DeviceInfo> info =
            desktop_mdns::parseReply("a:Room:x:y:z:feature=1:", QHostAddress(sender));
        QCOMPARE(info.has_value(), !ip.isEmpty());
        if (info)
            QCOMPARE(info->ip, ip);
    }

    // Replies that wait together in the socket are one batch: one record per sender
    // address, in the order the addresses first answered, with what each said last.
    void pendingRepliesAreOneBatch()
    {
        QUdpSocket reader;
        QVERIFY(reader.bind(QHostAddress(QHostAddress::LocalHost), 0));
        QUdpSocket first, second;
        QVERIFY(first.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        QVERIFY(second.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        const std::pair<QUdpSocket *, const char *> sent[] = {{&first, "a:One:x:y:z:feature=0:"},
                                                              {&first, "bad"},
                                                              {&second, "a:Two:x:y:z:feature=1:"},
                                                              {&first, "a:Three:x:y:z:feature=2:"}};
        for (const auto &[writer, text] : sent)
            QVERIFY(writer->writeDatagram(QByteArray(text), QHostAddress::LocalHost, reader.localPort()) > 0);
        // Loopback delivers within the send: every datagram is waiting now.
        QVERIFY(reader.hasPendingDatagrams() || reader.waitForReadyRead(5000));

        const QList<DeviceInfo> batch = desktop_mdns::readReplies(&reader);
        QCOMPARE(batch.size(), 2);
        QCOMPARE(batch.at(0).name + "@" + batch.at(0).ip + "#" + batch.at(0).feature,
                 QStringLiteral("Three@127.0.0.1#2"));
        QCOMPARE(batch.at(1).name + "@" + batch.at(1).ip, QStringLiteral("Two@127.0.0.2"));
        QVERIFY(!reader.hasPendingDatagrams());
        QVERIFY(desktop_mdns::readReplies(&reader).isEmpty());
    }

    // Whatever a LAN host sends from however many addresses, one batch holds at most
    // the cap's worth of records (the first addresses heard).
    void batchIsCapped()
    {
        QUdpSocket reader;
        QVERIFY(reader.bind(QHostAddress(QHostAddress::LocalHost), 0));
        const int senders = desktop_mdns::kMaxRecordsPerBatch + 8;
        std::vector<std::unique_ptr<QUdpSocket>> writers;
        for (int i = 0; i < senders; ++i) {
            writers.push_back(std::make_unique<QUdpSocket>());
            QVERIFY(writers.back()->bind(QHostAddress(QStringLiteral("127.0.1.%1").arg(i + 1)), 0));
            QVERIFY(writers.back()->writeDatagram(QStringLiteral("a:R%1:x:y:z:feature=0:").arg(i).toUtf8(),
                                                  QHostAddress::LocalHost, reader.localPort()) > 0);
        }
        QVERIFY(reader.hasPendingDatagrams() || reader.waitForReadyRead(5000));
        const QList<DeviceInfo> batch = desktop_mdns::readReplies(&reader);
        QCOMPARE(batch.size(), desktop_mdns::kMaxRecordsPerBatch);
        QCOMPARE(batch.last().ip, QStringLiteral("127.0.1.%1").arg(desktop_mdns::kMaxRecordsPerBatch));

        // An address the list shows gets through however many others came first.
        const QString listed = QStringLiteral("127.0.1.%1").arg(senders);
        for (int i = 0; i < senders; ++i)
            QVERIFY(writers.at(size_t(i))->writeDatagram(QStringLiteral("a:S%1:x:y:z:feature=0:").arg(i).toUtf8(),
                                                         QHostAddress::LocalHost, reader.localPort()) > 0);
        QVERIFY(reader.hasPendingDatagrams() || reader.waitForReadyRead(5000));
        const QList<DeviceInfo> preferred = desktop_mdns::readReplies(&reader, {listed});
        QCOMPARE(preferred.size(), desktop_mdns::kMaxRecordsPerBatch + 1);
        QCOMPARE(preferred.last().ip, listed);
        QCOMPARE(preferred.last().name, QStringLiteral("S%1").arg(senders - 1));
    }

    // A GUI thread that does not get to the batches (busy for 1.5 s) finds one batch
    // waiting, not one per poll: the replies of every poll meanwhile merged into it,
    // the latest per address.
    void oneBatchWaitsForTheGuiThread()
    {
        ResultCollector collector;
        auto mdns = startDiscovery(collector);
        QTest::qWait(300);
        collector.lists.clear();
        const QString subnet = testenv::receiverIp().section(QLatin1Char('.'), 0, 2) + QLatin1Char('.');
        QVERIFY(mPeer.call(QStringLiteral("discovery"), QStringLiteral("flood"),
                           QJsonObject{{"text", "a:N{n}:x:y:z:feature=0:"},
                                       {"to", testenv::senderIp()},
                                       {"rate", 40},
                                       {"seconds", 1},
                                       {"sources", QJsonArray{subnet + "3", subnet + "4"}}})
                        .toBool());
        QThread::msleep(1500);
        QVERIFY(!mPeer.waitForRecords(QStringLiteral("discovery"), QStringLiteral("flood_done"), 1, 5000).isEmpty());
        QTest::qWait(300);
        QCOMPARE(collector.lists.size(), 1);
        QStringList names;
        for (const DeviceInfo &info : collector.lists.first())
            names << info.name + QLatin1Char('@') + info.ip;
        names.sort();
        QCOMPARE(names, (QStringList{"N38@" + subnet + "3", "N39@" + subnet + "4"}));
    }

    // The receiver answers the probe itself, each probe from the link it came in on
    // (three per round, one per broadcast address): a record for each of its
    // addresses; the two answers from one address in one poll count once.
    void receiverAnswersProbe()
    {
        mPeer.set(QStringLiteral("discovery"), QStringLiteral("reply"), QStringLiteral("0:Box:1:d:a:feature=40:"));
        mPeer.set(QStringLiteral("discovery"), QStringLiteral("silent"), false);
        ResultCollector collector;
        auto mdns = startDiscovery(collector);
        const QStringList rips = testenv::receiverIps();
        const QSet<QString> expected{"Box|" + rips.at(0) + "|40", "Box|" + rips.at(1) + "|40"};
        auto heard = [&collector] {
            const QStringList records = collector.records();
            return QSet<QString>(records.begin(), records.end());
        };
        QTRY_COMPARE_WITH_TIMEOUT(heard(), expected, 5000);
        mPeer.set(QStringLiteral("discovery"), QStringLiteral("silent"), true);
        for (const QList<DeviceInfo> &list : collector.lists) {
            QSet<QString> addresses;
            for (const DeviceInfo &info : list)
                addresses.insert(info.ip);
            QCOMPARE(addresses.size(), list.size());
        }
    }
};

QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_discovery.moc"
