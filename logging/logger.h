// The process-wide logger: statements are formatted in the caller's thread and
// written in order by a pool of exactly one writer thread to every destination.
#pragma once

#include "logging/log_printf.h"
#include <QAtomicInt>
#include <QDebug>
#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QThreadPool>
#include <QVector>

namespace Logging {

// 32 bits wide, so that any value is a valid Level (values above OffLevel read as Info).
enum Level : qint32 {
    TraceLevel = 0,
    DebugLevel,
    InfoLevel,
    WarnLevel,
    ErrorLevel,
    FatalLevel,
    OffLevel
};

class Destination;
typedef QSharedPointer<Destination> DestinationPtr;

class Logger
{
public:
    static Logger &instance();
    static void destroyInstance();

    static Level levelFromLogMessage(const QString &logMessage, bool *conversionSucceeded = nullptr);
    static QString levelToText(Level level);

    Level loggingLevel() const;
    void setLoggingLevel(Level newLevel);

    void addDestination(DestinationPtr destination);
    void removeDestination(DestinationPtr destination);

    // Writes one finished line to every destination; runs on the writer thread.
    void write(const QString &message, Level level);

    // Writes, in order, every line queued so far and then flushes the destinations;
    // runs on the writer thread.
    void writeQueuedLines();

    // Queues one finished line for the writer thread and returns at once.
    void enqueue(const QString &message, Level level);

    // One log statement: stream items into stream(); the destructor queues the line.
    class Helper
    {
    public:
        explicit Helper(Level logLevel) : level(logLevel), qtDebug(&buffer) {}
        ~Helper();
        QDebug &stream() { return qtDebug; }

    private:
        void writeToLog();

        Level level;
        QString buffer;
        QDebug qtDebug;
    };

private:
    Logger();
    ~Logger();
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    void flushDestinations();

    struct Private;
    Private *d;
};

} // namespace Logging


// The statement idiom: items are evaluated only when the level passes.
#define TLOG_IMPL(level)                                                         \
    if (Logging::Logger::instance().loggingLevel() > (level)) {                  \
    } else                                                                       \
        Logging::Logger::Helper(level).stream()

#define QLOG_TRACE() TLOG_IMPL(Logging::TraceLevel)
#define QLOG_DEBUG() TLOG_IMPL(Logging::DebugLevel)
#define QLOG_INFO() TLOG_IMPL(Logging::InfoLevel)
#define QLOG_WARN() TLOG_IMPL(Logging::WarnLevel)
#define QLOG_ERROR() TLOG_IMPL(Logging::ErrorLevel)
#define QLOG_FATAL() TLOG_IMPL(Logging::FatalLevel)
