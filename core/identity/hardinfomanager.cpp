/*
 * Picks one adapter's IP or MAC address by walking the platform's adapter list and judging each
 * entry by its description and type. Both getters go through examinedAdapters(), which reads the
 * list anew, so neither result is stored and neither getter has to be called before the other. A
 * refused or overlong list looks like a machine without adapters, and the getters then return
 * their "UNKNOWN" texts rather than an error.
 */
#include "core/identity/hardinfomanager.h"
#include "logging/logger.h"
#include "platform/netinfo.h"

namespace {

QList<platform::NetAdapter> examinedAdapters(platform::NetInfo &net)
{
    const platform::AdapterList list = net.adapterList();
    // Too long a list is dropped whole, not cut to its first 32 entries: with 33 adapters the
    // callers see none.
    if (!list.ok || list.adapters.size() > HardInfoManager::kMaxAdapters)
        return {};
    return list.adapters;
}

// Compares text only: an adapter without an address, the unset address and this one loopback
// address are refused, any other string passes.
bool isUsableIp(const QString &ip)
{
    return !ip.isEmpty() && ip != QLatin1String("0.0.0.0") && ip != QLatin1String("127.0.0.1");
}

// The first six bytes of an address (zero-padded when shorter) as two-digit hex.
QStringList hexBytes(const QByteArray &bytes)
{
    QStringList digits;
    for (int i = 0; i < 6; ++i) {
        const uchar b = i < bytes.size() ? uchar(bytes.at(i)) : 0;
        digits << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0'));
    }
    return digits;
}

} // namespace

HardInfoManager::HardInfoManager(QObject *parent, platform::NetInfo *netInfo) : QObject(parent), mNetInfo(netInfo) {}

HardInfoManager::~HardInfoManager() = default;

platform::NetInfo &HardInfoManager::net()
{
    // Asked for on each call, so an injected backend must stay alive as long as this object is
    // used.
    return mNetInfo ? *mNetInfo : platform::netInfo();
}

QString HardInfoManager::getIpAddress()
{
    QString wired;
    QString wireless;
    for (const platform::NetAdapter &adapter : examinedAdapters(net())) {
        const QString desc = adapter.description;
        const QString lower = desc.toLower();
        if (lower.contains(QLatin1String("vmware")) || lower.contains(QLatin1String("virtual")))
            continue;
        // One of the three marks is enough. "PCI" is looked for in the description's own case,
        // "ethernet" in the lowered copy.
        const bool wiredCandidate = lower.contains(QLatin1String("ethernet")) || desc.contains(QLatin1String("PCI")) ||
                                    adapter.type == platform::NetAdapter::TypeEthernet;
        if (wiredCandidate) {
            // The first usable wired address ends the walk, whereas a wireless one is only
            // remembered, so a wired adapter further down still wins. Among several wireless
            // adapters the last usable one stays.
            if (isUsableIp(adapter.ipAddress)) {
                wired = adapter.ipAddress;
                break;
            }
        } else if (adapter.type == platform::NetAdapter::TypeWireless) {
            if (isUsableIp(adapter.ipAddress))
                wireless = adapter.ipAddress;
        }
    }
    if (!wired.isEmpty())
        return wired;
    if (!wireless.isEmpty())
        return wireless;
    log_printf("ip is NULL");
    return QStringLiteral("UNKNOWN IP");
}

QString HardInfoManager::getMacAddress()
{
    QString result;
    platform::NetInfo &info = net();
    for (const platform::NetAdapter &adapter : examinedAdapters(info)) {
        const QString lower = adapter.description.toLower();
        // Adapters on USB and those described as virtual or direct are passed over, leaving the
        // built-in wireless one.
        if (adapter.type != platform::NetAdapter::TypeWireless || info.isOnUsb(adapter.name) ||
            lower.contains(QLatin1String("virtual")) || lower.contains(QLatin1String("direct")) ||
            lower.contains(QLatin1String("vmware")))
            continue;

        log_printf("\tAdapter Name: \t%s\n", adapter.name.toUtf8().constData());
        log_printf("\tAdapter Desc: \t%s\n", adapter.description.toUtf8().constData());
        // The fall-back is this one adapter's current address; a further adapter whose
        // query fails replaces it rather than adding its digits to it.
        result = hexBytes(adapter.address).join(QString());
        log_printf("\tAdapter current address: \t%s\n", result.toUtf8().constData());

        // The permanent address is preferred and ends the walk. Its form differs from the
        // fall-back's: bytes 00 1A 2B 3C 4D 5E give "00:1a:2b:3c:4d:5e" here but "001a2b3c4d5e"
        // there.
        const platform::HardwareAddress permanent = info.permanentAddress(adapter.name);
        if (permanent.ok) {
            result = hexBytes(permanent.bytes).join(QLatin1Char(':'));
            log_printf("\tAdapter origin mac address: \t%s\n", result.toUtf8().constData());
            break;
        }
    }
    // A result still empty, or a fall-back of twelve zeros, has no character that passes this test
    // and ends as "UNKNOWN MAC".
    for (const QChar c : qAsConst(result)) {
        if (c != QLatin1Char('0')) {
            log_printf("MAC:%s", result.toUtf8().constData());
            return result;
        }
    }
    return QStringLiteral("UNKNOWN MAC");
}
