#include "logging/destination.h"
#include "logging/logger.h"

#include <QApplication>
#include <QDir>
#include <QStandardPaths>

int main(int argc, char *argv[])
{
    qputenv("QT_BEARER_POLL_TIMEOUT", QByteArray::number(-1));
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("TelvanoSender"));

    Logging::Logger &logger = Logging::Logger::instance();
    logger.setLoggingLevel(Logging::TraceLevel);
    const QString stateDir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    Q_UNUSED(stateDir);
    Logging::DestinationPtr debugDestination = Logging::MakeDebugOutputDestination();
    logger.addDestination(debugDestination);

    const int code = app.exec();
    Logging::Logger::destroyInstance();
    return code;
}
