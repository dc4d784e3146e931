#include "logging/logger.h"
#include "logging/destination.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QRunnable>

#include <cstdarg>
#include <cstdio>
#include <limits>
#include <vector>

namespace Logging {

namespace {

const char TraceString[] = "TRACE";
const char DebugString[] = "DEBUG";
const char InfoString[] = "INFO ";
const char WarnString[] = "WARN ";
const char ErrorString[] = "ERROR";
const char FatalString[] = "FATAL";

struct QueuedLine
{
    QString message;
    Level level;
};

Logger *sInstance = nullptr;

// Local time as "yyyy-MM-dd hh:mm:ss.zzz". Converting to local time costs the time-zone
// lookup of the C library (a file check per call), so the text up to the seconds is
// made once per second and thread; offsets change only on whole seconds.
QString currentTimeText()
{
    thread_local qint64 cachedSecond = std::numeric_limits<qint64>::min();
    thread_local QString cachedPrefix;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 second = now / 1000;
    qint64 millis = now % 1000;
    if (millis < 0) {
        --second;
        millis += 1000;
    }
    if (second != cachedSecond) {
        cachedPrefix = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss."));
        cachedSecond = second;
    }
    QString text;
    text.reserve(cachedPrefix.size() + 3);
    text += cachedPrefix;
    text += QLatin1Char(char('0' + millis / 100));
    text += QLatin1Char(char('0' + millis / 10 % 10));
    text += QLatin1Char(char('0' + millis % 10));
    return text;
}

} // namespace

struct Logger::Private
{
    QThreadPool threadPool;
    QMutex loggerMutex;
    QAtomicInt level{InfoLevel};
    QVector<DestinationPtr> destList;

    // Lines handed over and not yet taken by the writer, oldest first. At most one
    // writer runnable is scheduled at a time; it drains the queue until it is empty.
    QMutex queueMutex;
    std::vector<QueuedLine> queue;
    bool writerScheduled = false;
};

namespace {

// Scheduled once per burst of lines rather than once per line: the pool's own queue
// gets slow when thousands of tasks wait in it.
class LogWriterRunnable : public QRunnable
{
public:
    explicit LogWriterRunnable(Logger *logger) : mLogger(logger) {}
    void run() override { mLogger->writeQueuedLines(); }

private:
    Logger *mLogger;
};

} // namespace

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

void Logger::writeQueuedLines()
{
    std::vector<QueuedLine> batch;
    for (;;) {
        {
            QMutexLocker lock(&d->queueMutex);
            if (d->queue.empty()) {
                d->writerScheduled = false;
                break;
            }
            batch.swap(d->queue);
        }
        for (const QueuedLine &line : batch)
            write(line.message, line.level);
        batch.clear();
    }
    flushDestinations();
}

void Logger::flushDestinations()
{
    QMutexLocker lock(&d->loggerMutex);
    for (const DestinationPtr &dest : qAsConst(d->destList))
        dest->flush();
}

void Logger::enqueue(const QString &message, Level level)
{
    QMutexLocker lock(&d->queueMutex);
    d->queue.push_back(QueuedLine{message, level});
    if (!d->writerScheduled) {
        // Started under the lock so that destroyInstance never sees a line without its writer.
        d->writerScheduled = true;
        d->threadPool.start(new LogWriterRunnable(this));
    }
}

Logger::Helper::~Helper()
{
    writeToLog();
}

void Logger::Helper::writeToLog()
{
    const QString levelText = Logger::levelToText(level);
    const QString time = currentTimeText();
    const QString line = QStringLiteral("%1 %2 %3").arg(levelText).arg(time).arg(buffer);
    Logger::instance().enqueue(line, level);
}

} // namespace Logging

extern "C" void log_printf(const char *format, ...)
{
    // Checked first so that a filtered call does not pay for the formatting.
    if (Logging::Logger::instance().loggingLevel() > Logging::DebugLevel)
        return;
    char buffer[4095];
    buffer[0] = '\0';
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    buffer[sizeof buffer - 1] = '\0';
    Logging::Logger::Helper(Logging::DebugLevel).stream() << static_cast<const char *>(buffer);
}
