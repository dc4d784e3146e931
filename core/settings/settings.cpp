/*
 * The getters and setters each build their own QSettings on the same file; a setter's object
 * writes its change out when it is destroyed at the end of the call, so a later read finds it.
 */
#include "core/settings/settings.h"
#include "logging/logger.h"

#include <QSettings>
#include <QStandardPaths>

QString settingsFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::DataLocation) + QStringLiteral("/Quoril.ini");
}

QString getClientName()
{
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    return settings.value(QStringLiteral("client_name")).toString();
}

void setClientName(const QString &name)
{
    // The name ends every text request to a receiver: a line break in it would add lines.
    QString clean = name;
    clean.remove(QLatin1Char('\r'));
    clean.remove(QLatin1Char('\n'));
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("client_name"), clean);
}

int getSoundEnable()
{
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    // The sound counts as on (1) until a value is stored; text that is no number reads as 0.
    return settings.value(QStringLiteral("sound_enable"), QStringLiteral("1")).toInt();
}

void setSoundEnable(int enable)
{
    QLOG_DEBUG() << QStandardPaths::writableLocation(QStandardPaths::DataLocation);
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("sound_enable"), enable);
}
