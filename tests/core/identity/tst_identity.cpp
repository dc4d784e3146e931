// The sender's own IP and MAC address: the choice rules over adapter lists, the
// Linux backend over fixture sysfs trees (wired, wireless, USB, virtual, none),
// and the kernel's own list inside the test's network namespace.
#include "core/identity/hardinfomanager.h"
#include "platform/fake/fake_netinfo.h"
#include "platform/netinfo.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using platform::NetAdapter;

namespace {

// Plain ints, because Adapter::type is an int. An adapter typed kOther can still count as wired
// through its description, as two rows of ipAddress_data() show.
const int kEth = NetAdapter::TypeEthernet;
const int kWifi = NetAdapter::TypeWireless;
const int kOther = NetAdapter::TypeOther;

// Turns bare hex digits into raw bytes: 12 digits give the usual six, "abcd" gives two. In
// macAddress() and sysfsIdentity() the fetched column of the same name hides this helper.
QByteArray mac(const char *hex) { return QByteArray::fromHex(hex); }

// One adapter of a table row: name, description, type, ip, current address, on USB,
// permanent address (empty: the query fails).
struct Adapter
{
    // The defaults let a row stop after the current address: the adapter is then not on USB and
    // has no permanent address.
    Adapter(const QString &name, const QString &description, int type, const QString &ip, const QByteArray &current,
            bool usb = false, const QByteArray &permanent = QByteArray())
        : name(name), description(description), type(type), ip(ip), current(current), usb(usb), permanent(permanent)
    {
    }
    QString name;
    QString description;
    int type;
    QString ip;
    QByteArray current;
    bool usb;
    QByteArray permanent;
};
using Adapters = QList<Adapter>;

// Keeps the row's order, which the first-wired and last-wireless rules depend on. The USB flag and
// permanent address are set by name, so names within one row must differ.
void fill(platform::FakeNetInfo &net, const Adapters &adapters)
{
    for (const Adapter &a : adapters) {
        net.addAdapter(a.name, a.description, a.type, a.ip, a.current);
        net.setOnUsb(a.name, a.usb);
        // Without this call the fake has no permanent address for the name, which is how a row
        // makes the query fail.
        if (!a.permanent.isEmpty())
            net.setPermanentAddress(a.name, a.permanent);
    }
}

// A piece of a sysfs tree: /class/net/<name> with its type, wireless marker and
// device link (none for a virtual interface).
struct SysfsInterface
{
    QString name;
    // The number written to the interface's type file. Wired and wireless fixtures both use 1, so
    // only the wireless directory tells them apart; lo has 772 and tun0 65534.
    int arphrd = 1;
    bool wireless = false;
    QString device;    // path below /devices, empty for a virtual interface
    QString subsystem; // bus of the device
    QString driver;
};

// The directory must already exist. A short write counts as failure, and the file is closed on
// return, so its content is there for the reader.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Stops at the first failure and leaves what it has built so far. It needs a fresh root:
// QFile::link() does not replace an existing link, so a second run over the same tree fails at the
// first interface with a device.
bool makeTree(const QString &root, const QList<SysfsInterface> &interfaces)
{
    QDir dir(root);
    for (const SysfsInterface &i : interfaces) {
        const QString net = root + QStringLiteral("/class/net/") + i.name;
        // mkpath() must come first, since opening a file does not create its directory. The number
        // ends in a newline, as in the real sysfs, so the reader has to cope with it.
        if (!dir.mkpath(net) || !writeFile(net + QStringLiteral("/type"), QByteArray::number(i.arphrd) + '\n'))
            return false;
        if (i.wireless && !dir.mkpath(net + QStringLiteral("/wireless")))
            return false;
        // Having no device link is what marks an interface as virtual here: docker0 has the same
        // type number as enp0s31f6 but nothing to link to.
        if (i.device.isEmpty())
            continue;
        const QString device = root + QStringLiteral("/devices/") + i.device;
        const QString bus = root + QStringLiteral("/bus/") + i.subsystem;
        const QString driver = bus + QStringLiteral("/drivers/") + i.driver;
        if (!dir.mkpath(device) || !dir.mkpath(driver))
            return false;
        // Two interfaces can share a device, as wlp0s20f3 and p2p-wlp0s20f3-0 do. The second one
        // finds the links of the first, and linking over them would fail. On a new device there is
        // nothing to remove, so the results are ignored.
        QFile::remove(device + QStringLiteral("/driver"));
        QFile::remove(device + QStringLiteral("/subsystem"));
        // The target comes first, the link's own path second. For enp0s31f6,
        // class/net/enp0s31f6/device leads to devices/pci0000:00/0000:00:1f.6, whose driver link
        // leads to bus/pci/drivers/e1000e and whose subsystem link leads to bus/pci.
        if (!QFile::link(device, net + QStringLiteral("/device")) ||
            !QFile::link(driver, device + QStringLiteral("/driver")) ||
            !QFile::link(bus, device + QStringLiteral("/subsystem")))
            return false;
    }
    return true;
}

} // namespace

// Lets QTest keep an Adapters value in a table column. The macro has to stand at global scope,
// outside the unnamed namespace, and before the functions that use the type as a column.
Q_DECLARE_METATYPE(Adapters)

class TestIdentity : public QObject
{
    Q_OBJECT
private slots:
    // QTest runs the private slots in this order and does not run a _data slot as a test: it calls
    // it to fill the table for the slot of the same name, then runs that slot once per row.
    void ipAddress_data();
    void ipAddress();
    void macAddress_data();
    void macAddress();
    void adapterListLimit();

    void sysfsAdapters();
    void sysfsIdentity_data();
    void sysfsIdentity();

    void kernelList();
};

// Expected rule: the first usable wired adapter, else the last usable wireless one, else "UNKNOWN
// IP". Each candidate has its own address, so the answer tells which adapter was picked.
void TestIdentity::ipAddress_data()
{
    QTest::addColumn<Adapters>("adapters");
    QTest::addColumn<QString>("ip");

    const Adapter wired{"eth0", "Intel(R) Ethernet Connection I219-LM", kEth, "192.168.1.5", mac("001a2b3c4d5e")};
    const Adapter wifi{"wlan0", "Intel(R) Wi-Fi 6 AX201 160MHz", kWifi, "10.0.0.7", mac("a0b1c2d3e4f5")};
    // Both virtual adapters are typed as wired and carry a real-looking address, so only their
    // descriptions can rule them out.
    const Adapter vmware{"vm1", "VMware Virtual Ethernet Adapter for VMnet8", kEth, "192.168.56.1", {}};
    const Adapter hyperv{"vm2", "Hyper-V Virtual Ethernet Adapter", kEth, "172.20.0.1", {}};

    // The wireless adapter is listed first, so list order alone cannot produce the expected
    // answer.
    QTest::newRow("wired before wireless") << Adapters{wifi, wired} << "192.168.1.5";
    QTest::newRow("wireless, virtual adapters skipped") << Adapters{vmware, hyperv, wifi} << "10.0.0.7";
    QTest::newRow("unplugged wired, no wireless")
        << Adapters{{"eth0", "Realtek PCIe GbE Family Controller", kEth, "0.0.0.0", {}}} << "UNKNOWN IP";
    QTest::newRow("only virtual adapters") << Adapters{vmware, hyperv} << "UNKNOWN IP";
    QTest::newRow("loopback address is no address")
        << Adapters{{"eth0", "Ethernet", kEth, "127.0.0.1", {}}, wifi} << "10.0.0.7";
    // The type is kOther, yet the description makes it wired, so it beats the wireless adapter
    // listed before it.
    QTest::newRow("\"ethernet\" in the description")
        << Adapters{wifi, {"usb0", "ASIX AX88179 USB 3.0 to Gigabit ethernet", kOther, "192.168.2.9", {}}}
        << "192.168.2.9";
    QTest::newRow("\"PCI\" in the description")
        << Adapters{wifi, {"nic", "Broadcom NetXtreme PCI Controller", kOther, "192.168.3.3", {}}} << "192.168.3.3";
    QTest::newRow("first usable wired wins")
        << Adapters{{"eth0", "a", kEth, "0.0.0.0", {}}, {"eth1", "b", kEth, "192.168.4.1", {}},
                    {"eth2", "c", kEth, "192.168.4.2", {}}}
        << "192.168.4.1";
    // w2 replaces w1, but w3 has no address and must not replace w2.
    QTest::newRow("last usable wireless wins")
        << Adapters{{"w1", "a", kWifi, "10.1.0.1", {}}, {"w2", "b", kWifi, "10.1.0.2", {}}, {"w3", "c", kWifi, "", {}}}
        << "10.1.0.2";
    QTest::newRow("other adapter types ignored") << Adapters{{"ppp0", "WAN Miniport", kOther, "100.64.0.1", {}}}
                                                 << "UNKNOWN IP";
    QTest::newRow("no adapters") << Adapters{} << "UNKNOWN IP";
}

// The fake is passed in directly, so no installed backend takes part. It is declared before the
// manager and therefore outlives it.
void TestIdentity::ipAddress()
{
    QFETCH(Adapters, adapters);
    QFETCH(QString, ip);
    platform::FakeNetInfo net;
    fill(net, adapters);
    HardInfoManager manager(nullptr, &net);
    QCOMPARE(manager.getIpAddress(), ip);
    QCOMPARE(manager.getIpAddress(), ip); // nothing is kept between calls
}

// The form of the result shows its source: a permanent address is written with colons, a current
// address used as fallback as bare digits.
void TestIdentity::macAddress_data()
{
    QTest::addColumn<Adapters>("adapters");
    QTest::addColumn<QString>("mac");

    // Current and permanent address differ, so the first row can tell which of them was reported.
    const Adapter wifi{"wlan0", "Intel(R) Wi-Fi 6 AX201", kWifi, "10.0.0.7", mac("a0b1c2d3e4f5"), false,
                       mac("00a1b2c3d4e5")};
    const Adapter wired{"eth0", "Intel(R) Ethernet", kEth, "192.168.1.5", mac("001a2b3c4d5e"), false,
                        mac("001a2b3c4d5e")};

    QTest::newRow("built-in wireless: permanent address") << Adapters{wired, wifi} << "00:a1:b2:c3:d4:e5";
    QTest::newRow("wired only") << Adapters{wired} << "UNKNOWN MAC";
    QTest::newRow("wireless on USB only")
        << Adapters{{"wlan1", "TP-Link Wireless USB Adapter", kWifi, "10.0.0.8", mac("112233445566"), true,
                     mac("112233445566")}}
        << "UNKNOWN MAC";
    // mac() turns the digits into bytes and so drops their case; the lower case expected here
    // comes from the formatting. The empty IP shows that a MAC does not depend on having an
    // address.
    QTest::newRow("permanent query fails: current address digits")
        << Adapters{{"wlan0", "Wireless", kWifi, "", mac("A0B1C2D3E4F5"), false, {}}} << "a0b1c2d3e4f5";
    // The second adapter's digits replace the first's. Were they appended, the result would be 24
    // digits long.
    QTest::newRow("two failing queries: one adapter's digits only")
        << Adapters{{"wlan0", "Wireless", kWifi, "", mac("a0b1c2d3e4f5"), false, {}},
                    {"wlan1", "Wireless", kWifi, "", mac("0a0b0c0d0e0f"), false, {}}}
        << "0a0b0c0d0e0f";
    // A permanent address found later wins over the fallback digits of an earlier adapter.
    QTest::newRow("first fails, second answers")
        << Adapters{{"wlan0", "Wireless", kWifi, "", mac("a0b1c2d3e4f5"), false, {}},
                    {"wlan1", "Wireless", kWifi, "", mac("0a0b0c0d0e0f"), false, mac("020406080a0c")}}
        << "02:04:06:08:0a:0c";
    // All three have a permanent address and are not on USB, so only the description can exclude
    // them. "Direct" and "VMware" must each suffice without the word "virtual".
    QTest::newRow("virtual, Wi-Fi Direct and VMware skipped")
        << Adapters{{"v1", "Microsoft Wi-Fi Direct Virtual Adapter", kWifi, "", mac("010101010101"), false,
                     mac("010101010101")},
                    {"v2", "Direct access", kWifi, "", mac("020202020202"), false, mac("020202020202")},
                    {"v3", "VMware wireless", kWifi, "", mac("030303030303"), false, mac("030303030303")}}
        << "UNKNOWN MAC";
    QTest::newRow("only zeros") << Adapters{{"wlan0", "Wireless", kWifi, "", mac("000000000000"), false, {}}}
                                << "UNKNOWN MAC";
    // The two bytes ab and cd are filled up with four zero bytes to the usual six.
    QTest::newRow("short current address padded")
        << Adapters{{"wlan0", "Wireless", kWifi, "", mac("abcd"), false, {}}} << "abcd00000000";
}

void TestIdentity::macAddress()
{
    QFETCH(Adapters, adapters);
    QFETCH(QString, mac);
    platform::FakeNetInfo net;
    fill(net, adapters);
    HardInfoManager manager(nullptr, &net);
    QCOMPARE(manager.getMacAddress(), mac);
}

void TestIdentity::adapterListLimit()
{
    // The list has room for 32 adapters; a list that cannot be read, or a longer
    // one, gives nothing to examine. The manager also uses the installed backend.
    platform::FakeNetInfo net;
    // Declared after the fake, so it goes out of scope first and the fake is still alive while
    // installed.
    platform::ScopedBackend<platform::NetInfo> useNet(&net);
    // These 31 plus wlan0 make exactly 32. The only usable adapter is the last, so finding it
    // shows that the full list was examined.
    for (int i = 0; i < 31; ++i)
        net.addAdapter(QStringLiteral("v%1").arg(i), QStringLiteral("virtual"), kEth, QStringLiteral("10.0.0.1"), {});
    net.addAdapter(QStringLiteral("wlan0"), QStringLiteral("Wireless"), kWifi, QStringLiteral("10.0.0.7"),
                   mac("a0b1c2d3e4f5"));
    HardInfoManager manager;
    QCOMPARE(manager.getIpAddress(), QStringLiteral("10.0.0.7"));
    QCOMPARE(manager.getMacAddress(), QStringLiteral("a0b1c2d3e4f5"));

    // The 33rd adapter. wlan0 still holds place 32, so the unknown results show that a longer list
    // is dropped whole, not cut at 32. The same manager sees the change, so it reads the list
    // anew.
    net.addAdapter(QStringLiteral("v31"), QStringLiteral("virtual"), kEth, QStringLiteral("10.0.0.1"), {});
    QCOMPARE(manager.getIpAddress(), QStringLiteral("UNKNOWN IP"));
    QCOMPARE(manager.getMacAddress(), QStringLiteral("UNKNOWN MAC"));

    platform::FakeNetInfo failing;
    // This adapter would give an IP if the listing worked, so "UNKNOWN IP" can only come from the
    // failure.
    failing.addAdapter(QStringLiteral("eth0"), QStringLiteral("Ethernet"), kEth, QStringLiteral("192.168.1.5"), {});
    failing.setListFails(true);
    HardInfoManager onFailing(nullptr, &failing);
    QCOMPARE(onFailing.getIpAddress(), QStringLiteral("UNKNOWN IP"));
    QCOMPARE(onFailing.getMacAddress(), QStringLiteral("UNKNOWN MAC"));
}

namespace {

const QString kPciEth = QStringLiteral("pci0000:00/0000:00:1f.6");
const QString kPciWifi = QStringLiteral("pci0000:00/0000:00:14.3");
// USB devices hang below a PCI controller, so their paths begin with pci too. The bus has to come
// from elsewhere, such as the subsystem link or the usb part of the path.
const QString kUsbWifi = QStringLiteral("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0");
const QString kUsbEth = QStringLiteral("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0");

// The interfaces every fixture knows about; a row picks which of them the kernel lists.
QList<SysfsInterface> fixtureInterfaces()
{
    return {
        {"lo", 772, false, {}, {}, {}},
        {"enp0s31f6", 1, false, kPciEth, "pci", "e1000e"},
        {"wlp0s20f3", 1, true, kPciWifi, "pci", "iwlwifi"},
        {"wlx00c0ca", 1, true, kUsbWifi, "usb", "rtl8xxxu"},
        {"enx00e04c", 1, false, kUsbEth, "usb", "r8152"},
        {"p2p-wlp0s20f3-0", 1, true, kPciWifi, "pci", "iwlwifi"},
        {"docker0", 1, false, {}, {}, {}},
        {"veth1a2b", 1, false, {}, {}, {}},
        {"vmnet8", 1, false, {}, {}, {}},
        {"tun0", 65534, false, {}, {}, {}},
    };
}

// name -> (IPv4, current address) as the kernel would list them.
QList<platform::KernelInterface> listedInterfaces(const QStringList &names)
{
    // Holds the same names as fixtureInterfaces(); a name missing here would be listed with an
    // empty IP and hardware address. veth1a2b has no IPv4 address and tun0 no hardware address, to
    // cover both gaps.
    const QMap<QString, QPair<QString, QByteArray>> all{
        {"lo", {"127.0.0.1", QByteArray(6, '\0')}},
        {"enp0s31f6", {"192.168.1.5", mac("001a2b3c4d5e")}},
        {"wlp0s20f3", {"10.0.0.7", mac("a0b1c2d3e4f5")}},
        {"wlx00c0ca", {"10.0.0.9", mac("00c0ca112233")}},
        {"enx00e04c", {"192.168.8.20", mac("00e04c445566")}},
        {"p2p-wlp0s20f3-0", {"192.168.49.1", mac("a2b1c2d3e4f5")}},
        {"docker0", {"172.17.0.1", mac("0242ac110001")}},
        {"veth1a2b", {"", mac("9a1b2c3d4e5f")}},
        {"vmnet8", {"192.168.56.1", mac("005056c00008")}},
        {"tun0", {"10.8.0.2", QByteArray()}},
    };
    QList<platform::KernelInterface> list;
    for (const QString &name : names) {
        platform::KernelInterface i;
        i.name = name;
        i.ipv4 = all.value(name).first;
        i.address = all.value(name).second;
        i.loopback = name == QLatin1String("lo");
        list << i;
    }
    return list;
}

// Stands in for the kernel's permanent address query. The bytes differ from the current addresses
// above, so a test can tell the two apart. The USB adapter gets an answer as well, so its "UNKNOWN
// MAC" must come from being on USB, not from a failed query.
platform::HardwareAddress permanentFixture(const QString &name)
{
    platform::HardwareAddress a;
    if (name == QLatin1String("wlp0s20f3") || name == QLatin1String("wlx00c0ca")) {
        a.ok = true;
        a.bytes = name == QLatin1String("wlp0s20f3") ? mac("00a1b2c3d4e5") : mac("00c0ca000001");
    }
    return a;
}

} // namespace

void TestIdentity::sysfsAdapters()
{
    QTemporaryDir root;
    QVERIFY(makeTree(root.path(), fixtureInterfaces()));
    QStringList names;
    for (const SysfsInterface &i : fixtureInterfaces())
        names << i.name;
    // The lambda holds its own copy of names, so removing "lo" from the local list below does not
    // change what the backend is given.
    auto net = platform::createLinuxNetInfo(root.path(), [names] { return listedInterfaces(names); }, permanentFixture);

    const platform::AdapterList list = net->adapterList();
    QVERIFY(list.ok);
    QMap<QString, NetAdapter> byName;
    QStringList order;
    for (const NetAdapter &a : list.adapters) {
        byName.insert(a.name, a);
        order << a.name;
    }
    // The kernel's order, without the loopback interface.
    names.removeAll(QStringLiteral("lo"));
    // Order is compared through its own list because QMap sorts by key and loses it.
    QCOMPARE(order, names);

    QCOMPARE(byName["enp0s31f6"].type, kEth);
    // Made up of the driver's name, the kind of adapter and the bus, the first and last taken from
    // the fixture's driver and subsystem.
    QCOMPARE(byName["enp0s31f6"].description, QStringLiteral("e1000e Ethernet adapter (pci)"));
    QCOMPARE(byName["enp0s31f6"].ipAddress, QStringLiteral("192.168.1.5"));
    QCOMPARE(byName["enp0s31f6"].address, mac("001a2b3c4d5e"));
    QCOMPARE(byName["wlp0s20f3"].type, kWifi);
    QCOMPARE(byName["wlp0s20f3"].description, QStringLiteral("iwlwifi Wireless adapter (pci)"));
    QCOMPARE(byName["wlx00c0ca"].type, kWifi);
    QCOMPARE(byName["enx00e04c"].type, kEth);
    // Type number, wireless marker and device are the same as for wlp0s20f3, so the tree sets the
    // two apart by name only.
    QVERIFY(byName["p2p-wlp0s20f3-0"].description.contains(QStringLiteral("Wi-Fi Direct")));
    QCOMPARE(byName["veth1a2b"].ipAddress, QStringLiteral("0.0.0.0"));
    // The word HardInfoManager's rules look for; without it docker0 or vmnet8 could pass as a
    // wired adapter.
    for (const char *name : {"docker0", "veth1a2b", "vmnet8", "tun0"})
        QVERIFY2(byName[name].description.toLower().contains(QStringLiteral("virtual")), name);
    QCOMPARE(byName["tun0"].type, kOther);

    QVERIFY(net->isOnUsb(QStringLiteral("wlx00c0ca")));
    QVERIFY(net->isOnUsb(QStringLiteral("enx00e04c")));
    QVERIFY(!net->isOnUsb(QStringLiteral("wlp0s20f3")));
    // With no device link, or no such interface at all, the answer is a plain no.
    QVERIFY(!net->isOnUsb(QStringLiteral("docker0")));
    QVERIFY(!net->isOnUsb(QStringLiteral("missing0")));
}

// The tree holds every fixture interface in each row; only the kernel's list changes. The "none"
// row thus also shows that interfaces found only in the tree are not picked up.
void TestIdentity::sysfsIdentity_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("mac");

    QTest::newRow("wired and wireless")
        << QStringList{"lo", "wlp0s20f3", "enp0s31f6", "docker0"} << "192.168.1.5" << "00:a1:b2:c3:d4:e5";
    QTest::newRow("wireless only, among virtual ones")
        << QStringList{"lo", "docker0", "vmnet8", "veth1a2b", "wlp0s20f3"} << "10.0.0.7" << "00:a1:b2:c3:d4:e5";
    QTest::newRow("USB wireless: an address but no MAC")
        << QStringList{"lo", "wlx00c0ca"} << "10.0.0.9" << "UNKNOWN MAC";
    QTest::newRow("USB ethernet dongle") << QStringList{"lo", "enx00e04c"} << "192.168.8.20" << "UNKNOWN MAC";
    // The group is listed first and has an address and a wireless type, yet must lose on both IP
    // and MAC.
    QTest::newRow("Wi-Fi Direct group is not the MAC")
        << QStringList{"p2p-wlp0s20f3-0", "wlp0s20f3"} << "10.0.0.7" << "00:a1:b2:c3:d4:e5";
    QTest::newRow("virtual adapters only") << QStringList{"lo", "docker0", "vmnet8", "tun0"} << "UNKNOWN IP"
                                           << "UNKNOWN MAC";
    QTest::newRow("none") << QStringList{} << "UNKNOWN IP" << "UNKNOWN MAC";
}

void TestIdentity::sysfsIdentity()
{
    QFETCH(QStringList, listed);
    QFETCH(QString, ip);
    QFETCH(QString, mac);
    QTemporaryDir root;
    QVERIFY(makeTree(root.path(), fixtureInterfaces()));
    auto net = platform::createLinuxNetInfo(root.path(), [listed] { return listedInterfaces(listed); }, permanentFixture);
    // The manager gets a plain pointer, so net has to stay alive as long as the manager is used;
    // so does the temporary tree, which is deleted with root.
    HardInfoManager manager(nullptr, net.get());
    QCOMPARE(manager.getIpAddress(), ip);
    QCOMPARE(manager.getMacAddress(), mac);
}

void TestIdentity::kernelList()
{
    // Inside the harness's namespace: loopback and the veth toward the receiver.
    const QList<platform::KernelInterface> kernel = platform::kernelInterfaces();
    bool sawLoopback = false;
    bool sawSender = false;
    for (const platform::KernelInterface &i : kernel) {
        // Flag and address must belong to the same interface.
        sawLoopback = sawLoopback || (i.loopback && i.ipv4 == QLatin1String("127.0.0.1"));
        if (i.ipv4 == testenv::senderIp()) {
            sawSender = true;
            QCOMPARE(i.address.size(), 6);
        }
    }
    QVERIFY(sawLoopback);
    QVERIFY(sawSender);

    // A veth pair is software only: listed, but never taken as the machine's identity.
    auto net = platform::createLinuxNetInfo();
    const platform::AdapterList list = net->adapterList();
    QVERIFY(list.ok);
    // Without this flag the checks in the loop would also pass on a list that lacks the sender's
    // interface.
    bool listed = false;
    for (const NetAdapter &a : list.adapters) {
        QVERIFY(a.type != NetAdapter::TypeLoopback);
        if (a.ipAddress == testenv::senderIp()) {
            listed = true;
            QVERIFY(a.description.contains(QStringLiteral("virtual")));
        }
    }
    QVERIFY(listed);
    HardInfoManager manager(nullptr, net.get());
    // Holds only where the namespace has no physical adapter; on the host itself a real address
    // could be found.
    QCOMPARE(manager.getIpAddress(), QStringLiteral("UNKNOWN IP"));

    QVERIFY(!platform::kernelPermanentAddress(QStringLiteral("lo")).ok); // all zeros
    QVERIFY(!platform::kernelPermanentAddress(QStringLiteral("nosuchif0")).ok);
    // At 36 characters the name exceeds the 15 that Linux allows for an interface, so it must be
    // refused, not shortened to fit.
    QVERIFY(!platform::kernelPermanentAddress(QStringLiteral("a-name-far-too-long-for-an-interface")).ok);
}

// Runs on a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestIdentity)
#include "tst_identity.moc"
