#include "logging/statefolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace Logging {

QString stateFolderPath()
{
    return stateFolderPath(QCoreApplication::applicationName());
}

QString stateFolderPath(const QString &applicationName)
{
    // A relative XDG_STATE_HOME is invalid by the XDG rules and is ignored like an unset one.
    QString base = QFile::decodeName(qgetenv("XDG_STATE_HOME"));
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QLatin1Char('/') + applicationName;
}

} // namespace Logging
