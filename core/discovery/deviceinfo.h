// One receiver found by discovery: what its reply said about it and where it came from.
#pragma once

#include <QMetaType>
#include <QString>

class DeviceInfo
{
public:
    QString name;    // the receiver's display name
    QString ip;      // the IPv4 address its reply came from
    QString feature; // hexadecimal bit set; read by the receiver list
    // Carried along for the receiver's sake; discovery sets them to 0 and nobody reads them.
    qint32 reserved1 = 0;
    qint32 reserved2 = 0;
    qint32 reserved3 = 0;

    DeviceInfo() = default;
    DeviceInfo(const QString &name, const QString &ip, const QString &feature)
        : name(name), ip(ip), feature(feature)
    {
    }

    // The receiver list's notion of "the same receiver": the reserved words do not count.
    bool isSameReceiver(const DeviceInfo &other) const
    {
        return ip == other.ip && name == other.name && feature == other.feature;
    }
};

Q_DECLARE_METATYPE(DeviceInfo)
