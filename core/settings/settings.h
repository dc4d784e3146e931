// The sender's two user settings in the data-location "Quoril.ini":
// its display name and the sound switch. A settings object per call, no cache.
#pragma once

#include <QString>

QString settingsFilePath();
QString getClientName();
void setClientName(const QString &name);
int getSoundEnable();
void setSoundEnable(int enable);
