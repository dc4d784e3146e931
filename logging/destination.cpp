/*
 * Delivers finished log lines to standard output, a file, or a function or queued slot. The logger
 * calls write() for each line and flush() after a burst, both on its writer thread and under its
 * mutex, so these calls never overlap. The file destination asks its rotation strategy before each
 * line whether to change files, and the Make functions wrap each kind in a shared pointer.
 */
#include "logging/destination.h"

#include <cstdio>

namespace Logging {

Destination::~Destination() = default;

void Destination::flush() {}

void DebugOutputDestination::write(const QString &message, Level)
{
    // There is no debugger channel here; the standard output copy is the one the program keeps.
    std::printf("%s\n", message.toLatin1().constData());
}

// Standard output is block-buffered when it is a pipe or a file: flushed once per burst of
// lines rather than per line, so that a reader sees every line soon without a write per line.
void DebugOutputDestination::flush()
{
    std::fflush(stdout);
}

FileDestination::FileDestination(const QString &filePath, RotationStrategyPtr rotationStrategy)
    : mRotationStrategy(rotationStrategy)
{
    mFile.setFileName(filePath);
    if (!mFile.open(QFile::WriteOnly | QFile::Text | mRotationStrategy->recommendedOpenModeFlag()))
        std::fprintf(stderr, "Logger: could not open log file %s", qPrintable(filePath));
    mOutputStream.setDevice(&mFile);
    // Must follow setDevice(), which resets the codec to the locale's.
    mOutputStream.setCodec("UTF-8");
    mRotationStrategy->setInitialInfo(mFile);
}

FileDestination::~FileDestination() = default;

void FileDestination::write(const QString &message, Level)
{
    // Counted before the check, so the line that triggers a rotation lands in the reopened file.
    mRotationStrategy->includeMessageInCalculation(message);
    if (mRotationStrategy->shouldRotate()) {
        // Detaching flushes the stream, so it must happen while the old file is still open.
        mOutputStream.setDevice(nullptr);
        mFile.close();
        mRotationStrategy->rotate();
        if (!mFile.open(QFile::WriteOnly | QFile::Text | mRotationStrategy->recommendedOpenModeFlag()))
            std::fprintf(stderr, "Logger: could not reopen log file %s", qPrintable(mFile.fileName()));
        mRotationStrategy->setInitialInfo(mFile);
        mOutputStream.setDevice(&mFile);
        mOutputStream.setCodec("UTF-8");
    }
    mOutputStream << message << '\n';
    // Pushes each line out at once, so the inherited empty flush() is enough here.
    mOutputStream.flush();
}

FunctorDestination::FunctorDestination(LogFunction f) : QObject(nullptr), mLogFunction(f) {}

FunctorDestination::FunctorDestination(QObject *receiver, const char *member) : QObject(nullptr)
{
    // Queued, so the slot runs from the receiver's event loop and does not hold up the writer
    // thread.
    connect(this, SIGNAL(logMessageReady(QString, int)), receiver, member, Qt::QueuedConnection);
}

void FunctorDestination::write(const QString &message, Level level)
{
    // Called with the logger's mutex held: adding or removing a destination from here would
    // deadlock.
    if (mLogFunction)
        mLogFunction(message, level);
    // Trace lines (0) reach only the function; Debug (1) and above are also signalled.
    if (level > TraceLevel)
        emit logMessageReady(message, level);
}

DestinationPtr MakeDebugOutputDestination()
{
    return DestinationPtr(new DebugOutputDestination);
}

DestinationPtr MakeFileDestination(const QString &filePath, bool rotationEnabled, qint64 sizeInBytesToRotateAfter,
                                   int oldLogsToKeep)
{
    if (rotationEnabled) {
        auto *rotation = new SizeRotationStrategy;
        rotation->setMaximumSizeInBytes(sizeInBytesToRotateAfter);
        rotation->setBackupCount(oldLogsToKeep);
        return DestinationPtr(new FileDestination(filePath, RotationStrategyPtr(rotation)));
    }
    // The strategy is called without a null check, so even a file without rotation needs one.
    return DestinationPtr(new FileDestination(filePath, RotationStrategyPtr(new NullRotationStrategy)));
}

DestinationPtr MakeFunctorDestination(Destination::LogFunction f)
{
    return DestinationPtr(new FunctorDestination(f));
}

DestinationPtr MakeFunctorDestination(QObject *receiver, const char *member)
{
    return DestinationPtr(new FunctorDestination(receiver, member));
}

} // namespace Logging
