#include "logging/logger.h"
#include "logging/destination.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QRunnable>

#include <cstdarg>
#include <cstdio>

namespace Logging {

namespace {

const char TraceString[] = "TRACE";
const char DebugString[] = "DEBUG";
const char InfoString[] = "INFO ";
const char WarnString[] = "WARN ";
const char ErrorString[] = "ERROR";
const char FatalString[] = "FATAL";

// One finished line on its way to the writer thread.
class LogWriterRunnable : public QRunnable
{
public:
    LogWriterRunnable(const QString &message, Level level) : mMessage(message), mLevel(level) {}
    void run() override { Logger::instance().write(mMessage, mLevel); }

private:
    QString mMessage;
    Level mLevel;
};

Logger *sInstance = nullptr;

} // namespace

struct Logger::Private
{
    QThreadPool threadPool;
    QMutex loggerMutex;
    QAtomicInt level{InfoLevel};
    QVector<DestinationPtr> destList;
};

Logger::Logger() : d(new Private)
{
    d->threadPool.setMaxThreadCount(1);
    d->threadPool.setExpiryTimeout(-1);
    d->destList.reserve(2);
}

Logger::~Logger()
{
    d->threadPool.waitForDone();
    delete d;
}

Logger &Logger::instance()
{
    if (!sInstance)
        sInstance = new Logger;
    return *sInstance;
}

void Logger::destroyInstance()
{
    if (!sInstance)
        return;
    sInstance->d->threadPool.waitForDone(-1);
    delete sInstance;
    sInstance = nullptr;
}

QString Logger::levelToText(Level level)
{
    switch (level) {
    case TraceLevel: return QLatin1String(TraceString);
    case DebugLevel: return QLatin1String(DebugString);
    case InfoLevel: return QLatin1String(InfoString);
    case WarnLevel: return QLatin1String(WarnString);
    case ErrorLevel: return QLatin1String(ErrorString);
    case FatalLevel: return QLatin1String(FatalString);
    case OffLevel: return QString();
    }
    return QLatin1String(InfoString);
}

Level Logger::levelFromLogMessage(const QString &logMessage, bool *conversionSucceeded)
{
    static const struct { const char *text; Level level; } table[] = {
        {TraceString, TraceLevel}, {DebugString, DebugLevel}, {InfoString, InfoLevel},
        {WarnString, WarnLevel},   {ErrorString, ErrorLevel}, {FatalString, FatalLevel},
    };
    for (const auto &entry : table) {
        if (logMessage.startsWith(QLatin1String(entry.text), Qt::CaseSensitive)) {
            if (conversionSucceeded)
                *conversionSucceeded = true;
            return entry.level;
        }
    }
    if (conversionSucceeded)
        *conversionSucceeded = false;
    return OffLevel;
}

Level Logger::loggingLevel() const
{
    return static_cast<Level>(d->level.loadRelaxed());
}

void Logger::setLoggingLevel(Level newLevel)
{
    d->level.storeRelaxed(newLevel);
}

void Logger::addDestination(DestinationPtr destination)
{
    Q_ASSERT(destination.data());
    QMutexLocker lock(&d->loggerMutex);
    d->destList.push_back(destination);
}

void Logger::removeDestination(DestinationPtr destination)
{
    QMutexLocker lock(&d->loggerMutex);
    for (int i = 0; i < d->destList.size(); ++i) {
        if (d->destList.at(i).data() == destination.data()) {
            d->destList.remove(i);
            return;
        }
    }
}

void Logger::write(const QString &message, Level level)
{
    QMutexLocker lock(&d->loggerMutex);
    for (const DestinationPtr &dest : qAsConst(d->destList))
        dest->write(message, level);
}

void Logger::enqueue(const QString &message, Level level)
{
    d->threadPool.start(new LogWriterRunnable(message, level));
}

Logger::Helper::~Helper()
{
    writeToLog();
}

void Logger::Helper::writeToLog()
{
    const QString levelText = Logger::levelToText(level);
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    const QString line = QStringLiteral("%1 %2 %3").arg(levelText).arg(time).arg(buffer);
    Logger::instance().enqueue(line, level);
}

} // namespace Logging

extern "C" void log_printf(const char *format, ...)
{
    char buffer[4095];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    buffer[sizeof buffer - 1] = '\0';
    QLOG_DEBUG() << static_cast<const char *>(buffer);
}
