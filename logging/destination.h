// Where log lines go: the debugger output (with a copy on standard output),
// a UTF-8 file with size rotation, or a function / queued signal.
#pragma once

#include "logging/logger.h"
#include "logging/rotation.h"

#include <QFile>
#include <QObject>
#include <QTextStream>

namespace Logging {

class Destination
{
public:
    typedef void (*LogFunction)(const QString &message, Level level);

    virtual ~Destination();
    virtual void write(const QString &message, Level level) = 0;
    virtual bool isValid() = 0;
    // Called on the writer thread once it has written every line handed over so far.
    virtual void flush();
};

class DebugOutputDestination : public Destination
{
public:
    void write(const QString &message, Level level) override;
    bool isValid() override { return true; }
    void flush() override;
};

class FileDestination : public Destination
{
public:
    FileDestination(const QString &filePath, RotationStrategyPtr rotationStrategy);
    ~FileDestination() override;
    void write(const QString &message, Level level) override;
    bool isValid() override { return mFile.isOpen(); }

private:
    QFile mFile;
    QTextStream mOutputStream;
    RotationStrategyPtr mRotationStrategy;
};

class FunctorDestination : public QObject, public Destination
{
    Q_OBJECT
public:
    explicit FunctorDestination(LogFunction f);
    FunctorDestination(QObject *receiver, const char *member);
    void write(const QString &message, Level level) override;
    bool isValid() override { return true; }

signals:
    void logMessageReady(const QString &message, int level);

private:
    LogFunction mLogFunction = nullptr;
};

DestinationPtr MakeDebugOutputDestination();
DestinationPtr MakeFileDestination(const QString &filePath, bool rotationEnabled, qint64 sizeInBytesToRotateAfter,
                                   int oldLogsToKeep);
DestinationPtr MakeFunctorDestination(Destination::LogFunction f);
DestinationPtr MakeFunctorDestination(QObject *receiver, const char *member);

} // namespace Logging
