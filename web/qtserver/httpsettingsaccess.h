// Reads a server setting. The pool and every handler thread read the same
// QSettings object again at each use; one object is not safe for concurrent
// calls, so all reads share one lock. A null settings object gives defaults.
#pragma once

#include <QString>
#include <QVariant>

class QSettings;

QVariant readServerSetting(QSettings *settings, const QString &key, const QVariant &defaultValue);
