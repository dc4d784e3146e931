/*
 * Describes the machine's network adapters by joining two sources: names, addresses and the
 * loopback flag come from kernel queries, while the kind, driver and bus are read from a sysfs
 * tree. LinuxNetInfo receives the root of that tree and both queries through its constructor, so
 * createLinuxNetInfo can point it at another directory with other functions, and the default
 * backend passes /sys and the real queries. It caches nothing: a call asks the kernel and reads
 * sysfs again, so results follow adapters that come and go.
 */
#include "platform/netinfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// Compared with the decimal number in an interface's sysfs type file.
const int kArphrdEther = 1;
const int kArphrdLoopback = 772;
const int kArphrdIeee80211 = 801;
const int kArphrdIeee80211Radiotap = 803;

// A file that cannot be opened gives a null string, which toInt() turns into 0, a value that
// matches none of the kArphrd constants.
QString readLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readLine()).trimmed();
}

// The last path component of a sysfs link such as device/driver or device/subsystem.
QString linkName(const QString &path)
{
    // exists() follows the link, so a missing or dangling one gives a null string. A driver link
    // that resolves to /sys/bus/pci/drivers/e1000e gives "e1000e".
    const QFileInfo info(path);
    if (!info.exists())
        return QString();
    return QFileInfo(info.canonicalFilePath()).fileName();
}

class LinuxNetInfo : public NetInfo
{
public:
    LinuxNetInfo(const QString &sysfsRoot, std::function<QList<KernelInterface>()> interfaces,
                 std::function<HardwareAddress(const QString &)> permanent)
        : mRoot(sysfsRoot), mInterfaces(std::move(interfaces)), mPermanent(std::move(permanent))
    {
    }

    AdapterList adapterList() override
    {
        AdapterList list;
        list.ok = true;
        for (const KernelInterface &kernel : mInterfaces()) {
            const QString dir = netDir(kernel.name);
            const int arphrd = readLine(dir + QStringLiteral("/type")).toInt();
            // Either source is enough to drop the entry: the interface flag or the sysfs type.
            if (kernel.loopback || arphrd == kArphrdLoopback)
                continue; // the adapter list has no loopback entry
            NetAdapter adapter;
            adapter.name = kernel.name;
            adapter.type = typeOf(dir, arphrd);
            adapter.description = describe(kernel.name, dir, adapter.type);
            // An adapter without IPv4 is still listed, with the all-zero address in place of an
            // empty string.
            adapter.ipAddress = kernel.ipv4.isEmpty() ? QStringLiteral("0.0.0.0") : kernel.ipv4;
            adapter.address = kernel.address;
            list.adapters.append(adapter);
        }
        return list;
    }

    bool isOnUsb(const QString &adapterName) override
    {
        // Software interfaces such as bridges have no device link and end here.
        const QFileInfo device(netDir(adapterName) + QStringLiteral("/device"));
        if (!device.exists())
            return false;
        if (linkName(device.filePath() + QStringLiteral("/subsystem")) == QLatin1String("usb"))
            return true;
        // A network function of a USB device hangs below a "usbN" bus node.
        const QString root = QFileInfo(mRoot).canonicalFilePath();
        QString path = device.canonicalFilePath();
        // The part of the path above the sysfs root is cut off, so that a directory in the root's
        // own path that happens to be called "usb1" is not taken for a bus.
        if (!root.isEmpty() && path.startsWith(root))
            path = path.mid(root.size());
        const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (const QString &part : parts) {
            // The digit is required: in devices/pci0000:00/0000:00:14.0/usb1/1-2 the part "usb1"
            // matches, while a bare "usb" or "usbmisc" does not.
            if (part.startsWith(QLatin1String("usb")) && part.size() > 3 && part.at(3).isDigit())
                return true;
        }
        return false;
    }

    HardwareAddress permanentAddress(const QString &adapterName) override { return mPermanent(adapterName); }

private:
    QString netDir(const QString &name) const { return mRoot + QStringLiteral("/class/net/") + name; }

    static int typeOf(const QString &dir, int arphrd)
    {
        // Wireless is tested before Ethernet because Wi-Fi interfaces usually report the Ethernet
        // type 1 too; with the order turned round they would be classed as wired.
        if (QFileInfo::exists(dir + QStringLiteral("/wireless")) || QFileInfo::exists(dir + QStringLiteral("/phy80211")) ||
            arphrd == kArphrdIeee80211 || arphrd == kArphrdIeee80211Radiotap)
            return NetAdapter::TypeWireless;
        if (arphrd == kArphrdEther)
            return NetAdapter::TypeEthernet;
        return NetAdapter::TypeOther;
    }

    // Descriptions carry the words the identity rules look for: "virtual" for
    // software-only interfaces (bridges, veth, tunnels, VM host networks), "Ethernet",
    // "Wireless" and "Wi-Fi Direct" for the hardware kinds.
    static QString describe(const QString &name, const QString &dir, int type)
    {
        const QString device = dir + QStringLiteral("/device");
        // The device link stands for real hardware; without it, br0 is described as "br0 virtual
        // adapter".
        if (!QFileInfo::exists(device))
            return name + QStringLiteral(" virtual adapter");
        QString driver = linkName(device + QStringLiteral("/driver"));
        if (driver.isEmpty())
            driver = QStringLiteral("unknown");
        const QString bus = linkName(device + QStringLiteral("/subsystem"));
        QString kind = QStringLiteral("network");
        if (type == NetAdapter::TypeWireless)
            kind = name.startsWith(QLatin1String("p2p-")) ? QStringLiteral("Wi-Fi Direct") : QStringLiteral("Wireless");
        else if (type == NetAdapter::TypeEthernet)
            kind = QStringLiteral("Ethernet");
        // Driver e1000e on the pci bus with an Ethernet type gives "e1000e Ethernet adapter
        // (pci)"; the bus part is left out when its link cannot be resolved.
        QString text = driver + QLatin1Char(' ') + kind + QStringLiteral(" adapter");
        if (!bus.isEmpty())
            text += QStringLiteral(" (") + bus + QLatin1Char(')');
        return text;
    }

    QString mRoot;
    std::function<QList<KernelInterface>()> mInterfaces;
    std::function<HardwareAddress(const QString &)> mPermanent;
};

} // namespace

// getifaddrs returns a separate entry for each address of an interface, so entries are merged by
// name into one KernelInterface, in order of first appearance. A failed call gives an empty list.
QList<KernelInterface> kernelInterfaces()
{
    QList<KernelInterface> result;
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return result;
    // The returned reference points into result and may dangle after the next append, so it is
    // used only within one round of the loop below.
    auto entryFor = [&result](const QString &name) -> KernelInterface & {
        for (KernelInterface &item : result) {
            if (item.name == name)
                return item;
        }
        KernelInterface item;
        item.name = name;
        result.append(item);
        return result.last();
    };
    for (ifaddrs *it = all; it; it = it->ifa_next) {
        if (!it->ifa_name)
            continue;
        KernelInterface &item = entryFor(QString::fromLocal8Bit(it->ifa_name));
        item.loopback = item.loopback || (it->ifa_flags & IFF_LOOPBACK);
        // An interface may come without an address; by now its name and loopback flag are already
        // recorded, so it stays in the result.
        if (!it->ifa_addr)
            continue;
        // The first IPv4 address wins; further ones on the same interface are ignored.
        if (it->ifa_addr->sa_family == AF_INET && item.ipv4.isEmpty()) {
            char text[INET_ADDRSTRLEN] = {};
            const auto *in = reinterpret_cast<const sockaddr_in *>(it->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
                item.ipv4 = QString::fromLatin1(text);
        } else if (it->ifa_addr->sa_family == AF_PACKET) {
            const auto *ll = reinterpret_cast<const sockaddr_ll *>(it->ifa_addr);
            // sll_addr holds 8 bytes, but sll_halen can be larger, 20 on InfiniBand for example,
            // so the length is cut to what is really there.
            const int len = qBound(0, int(ll->sll_halen), int(sizeof ll->sll_addr));
            item.address = QByteArray(reinterpret_cast<const char *>(ll->sll_addr), len);
        }
    }
    freeifaddrs(all);
    return result;
}

HardwareAddress kernelPermanentAddress(const QString &interfaceName)
{
    HardwareAddress result;
    const QByteArray name = interfaceName.toLocal8Bit();
    // ifr_name needs room for its terminating zero: with an IFNAMSIZ of 16, a name may have at
    // most 15 bytes. The terminator itself comes from ifr being zeroed before the copy.
    if (name.isEmpty() || name.size() >= IFNAMSIZ)
        return result;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return result;

    // The answer follows the header in one buffer (the header ends in a flexible array).
    alignas(ethtool_perm_addr) unsigned char buffer[sizeof(ethtool_perm_addr) + 32] = {};
    auto *request = reinterpret_cast<ethtool_perm_addr *>(buffer);
    request->cmd = ETHTOOL_GPERMADDR;
    // Works both ways: going in it is the room after the header, coming back it is the length of
    // the address. It must match the 32 extra bytes of the buffer.
    request->size = 32;

    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.constData(), size_t(name.size()));
    ifr.ifr_data = reinterpret_cast<char *>(request);
    const bool asked = ioctl(fd, SIOCETHTOOL, &ifr) == 0;
    close(fd);
    // The returned size is checked before it is used as a length, so the copy below stays within
    // the buffer.
    if (!asked || request->size < 6 || request->size > 32)
        return result;

    // Makes a deep copy, since the buffer ends with this function.
    const QByteArray bytes(reinterpret_cast<const char *>(buffer + sizeof(ethtool_perm_addr)), int(request->size));
    // Drivers that keep no burnt-in address answer zeros; that is no answer.
    if (bytes.count('\0') == bytes.size())
        return result;
    result.ok = true;
    result.bytes = bytes;
    return result;
}

std::unique_ptr<NetInfo> createLinuxNetInfo(const QString &sysfsRoot,
                                            std::function<QList<KernelInterface>()> interfaces,
                                            std::function<HardwareAddress(const QString &)> permanent)
{
    return std::make_unique<LinuxNetInfo>(sysfsRoot, std::move(interfaces), std::move(permanent));
}

namespace {
class DefaultLinuxNetInfo : public LinuxNetInfo
{
public:
    DefaultLinuxNetInfo() : LinuxNetInfo(QStringLiteral("/sys"), kernelInterfaces, kernelPermanentAddress) {}
};
} // namespace

} // namespace platform

PLATFORM_DEFAULT_BACKEND(platform::NetInfo, platform::DefaultLinuxNetInfo)
