// The machine's network adapters, as the local network identity needs them:
// the adapter list (name, description, type, first IPv4 address, current
// hardware address), whether an adapter sits on USB, and its burnt-in address.
#pragma once

#include "platform/registry.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace platform {

struct NetAdapter
{
    // Adapter types, as the identity rules tell wired from wireless.
    enum Type { TypeOther = 1, TypeEthernet = 6, TypeLoopback = 24, TypeWireless = 71 };

    QString name;             // the system's name of the adapter
    QString description;      // human-readable; names virtual adapters "virtual"
    int type = TypeOther;
    QString ipAddress;        // first IPv4 address as dotted text, "0.0.0.0" when none
    QByteArray address;       // current hardware address (normally six bytes)
};

struct AdapterList
{
    bool ok = false;          // false: the list could not be read, nothing to examine
    QList<NetAdapter> adapters;
};

struct HardwareAddress
{
    bool ok = false;          // false: the adapter could not be asked or has none
    QByteArray bytes;
};

class NetInfo
{
public:
    virtual ~NetInfo() = default;
    virtual AdapterList adapterList() = 0;
    // True only when the adapter is known to sit on USB; any failure answers false.
    virtual bool isOnUsb(const QString &adapterName) = 0;
    virtual HardwareAddress permanentAddress(const QString &adapterName) = 0;
};

inline NetInfo &netInfo() { return Registry<NetInfo>::get(); }

// What the Linux backend learns from the kernel about one interface.
struct KernelInterface
{
    QString name;
    QString ipv4;             // empty when the interface has no IPv4 address
    QByteArray address;
    bool loopback = false;
};

// The kernel's interfaces of this network namespace, in the kernel's order (getifaddrs).
QList<KernelInterface> kernelInterfaces();
// The permanent hardware address of an interface (ethtool); fails for an all-zero one.
HardwareAddress kernelPermanentAddress(const QString &interfaceName);

// The Linux backend: the interfaces and permanent addresses from the given sources
// (the kernel's by default), the rest from sysfs below sysfsRoot ("/sys" normally;
// tests point it at a fixture tree).
std::unique_ptr<NetInfo> createLinuxNetInfo(
    const QString &sysfsRoot = QStringLiteral("/sys"),
    std::function<QList<KernelInterface>()> interfaces = kernelInterfaces,
    std::function<HardwareAddress(const QString &)> permanent = kernelPermanentAddress);

} // namespace platform
