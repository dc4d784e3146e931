/*
 * Turns the property text once, in the constructor, into a map of trimmed keys and values and
 * fills the fields from it. An absent key leaves its text empty or its flag false; isModerator()
 * later works on the stored feature text alone.
 */
#include "core/link/serverproperty.h"
#include "core/discovery/receivertext.h"
#include "logging/logger.h"

#include <QByteArray>
#include <QList>
#include <QMap>

ServerProperty::ServerProperty(const QString &property)
{
    QLOG_DEBUG() << property;

    QMap<QByteArray, QByteArray> values;
    const QList<QByteArray> pieces = property.toUtf8().split('&');
    for (const QByteArray &piece : pieces) {
        // Splits at the first '=' only, so "a=b=c" gives key "a" and value "b=c"; of repeated keys
        // the last one counts.
        const int eq = piece.indexOf('=');
        if (eq < 0)
            continue;
        values.insert(piece.left(eq).trimmed(), piece.mid(eq + 1).trimmed());
    }
    auto text = [&values](const char *key) { return QString::fromUtf8(values.value(key)); };

    serverName = receivertext::cut(text("server_name"));
    serverFeature = text("server_feature");
    systemOs = text("server_system_os");
    versionDescription = text("server_verison_des"); // the receivers spell it so
    versionNumber = text("server_version_num");
    activated = values.value("server_activated") == "true";
    broadcast = values.value("server_broadcast") == "true";

    const QString resolution = text("server_resolution").toLower();
    const QStringList parts = resolution.split(QLatin1Char('x'));
    // Without exactly one 'x' both sizes stay 0.
    if (parts.size() == 2) {
        width = parts.at(0).toInt();
        height = parts.at(1).toInt();
    }

    QLOG_DEBUG() << "name: " + serverName + " resolution: " + resolution;
}

bool ServerProperty::isModerator() const
{
    return (serverFeature.toInt() & (1 << 14)) != 0;
}
