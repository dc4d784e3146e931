#include "web/qtserver/httpsettingsaccess.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

QVariant readServerSetting(QSettings *settings, const QString &key, const QVariant &defaultValue)
{
    if (!settings)
        return defaultValue;
    static QMutex mutex;
    QMutexLocker locker(&mutex);
    return settings->value(key, defaultValue);
}
