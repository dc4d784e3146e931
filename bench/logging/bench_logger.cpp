// How fast the logger drains and what a statement costs the thread that logs it.
//
// Both destinations are on, as in the program: the standard-output copy goes to a
// file (standard output is moved there before the first line) and the log file
// rotates at the program's limit. The figures are printed on the original standard
// output.
#include "logging/destination.h"
#include "logging/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Setup
{
    QString logPath;
    Logging::DestinationPtr debugOut;
    Logging::DestinationPtr file;

    explicit Setup(const QString &folder)
    {
        QDir().mkpath(folder);
        logPath = folder + QStringLiteral("/TelvanoSender.txt");
        Logging::Logger &logger = Logging::Logger::instance();
        logger.setLoggingLevel(Logging::TraceLevel);
        file = Logging::MakeFileDestination(logPath, true, 10485760, 2);
        debugOut = Logging::MakeDebugOutputDestination();
        logger.addDestination(debugOut);
        logger.addDestination(file);
    }
    ~Setup()
    {
        Logging::Logger::destroyInstance();
    }
};

// Lines per second from handing over the first line until the last one is in the file.
double throughput(const QString &folder, int threads, int linesPerThread)
{
    Setup setup(folder);
    const Clock::time_point start = Clock::now();
    std::vector<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(QThread::create([t, linesPerThread] {
            for (int i = 0; i < linesPerThread; ++i)
                QLOG_INFO() << "video frame" << i << "from thread" << t << "size" << 123456;
        }));
        workers.back()->start();
    }
    for (QThread *worker : workers) {
        worker->wait();
        delete worker;
    }
    Logging::Logger::destroyInstance();
    return double(threads) * linesPerThread / secondsSince(start);
}

struct CallerCost
{
    double median;
    double p99;
    double max;
};

// Nanoseconds one statement keeps its caller, measured one statement at a time.
CallerCost callerCost(const QString &folder, int lines, bool passing)
{
    Setup setup(folder);
    if (!passing)
        Logging::Logger::instance().setLoggingLevel(Logging::InfoLevel);
    std::vector<double> costs;
    costs.reserve(lines);
    for (int i = 0; i < lines; ++i) {
        const Clock::time_point start = Clock::now();
        QLOG_DEBUG() << "desktop_rtsp send frame" << i << "bytes" << 4096;
        costs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    std::sort(costs.begin(), costs.end());
    return {costs[costs.size() / 2], costs[costs.size() * 99 / 100], costs.back()};
}

qint64 folderBytes(const QString &folder)
{
    qint64 total = 0;
    for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files))
        total += info.size();
    return total;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString base = QDir::tempPath() + QStringLiteral("/bench_logger");
    QDir(base).removeRecursively();
    QDir().mkpath(base);

    // The figures go to the real standard output; the logger's copy goes to a file.
    const int report = dup(STDOUT_FILENO);
    FILE *out = fdopen(report, "w");
    const int sink = open(QFile::encodeName(base + QStringLiteral("/stdout.txt")).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::fflush(stdout);
    dup2(sink, STDOUT_FILENO);
    close(sink);

    const int lines = 2000000;
    const double one = throughput(base + QStringLiteral("/one"), 1, lines);
    std::fprintf(out, "logger: %.0f lines/s, 1 thread, %d lines to both destinations (%lld bytes of log files)\n",
                 one, lines, static_cast<long long>(folderBytes(base + QStringLiteral("/one"))));
    std::fflush(out);
    const double four = throughput(base + QStringLiteral("/four"), 4, lines / 4);
    std::fprintf(out, "logger: %.0f lines/s, 4 threads, %d lines to both destinations\n", four, lines);
    std::fflush(out);

    const CallerCost passing = callerCost(base + QStringLiteral("/cost"), 500000, true);
    std::fprintf(out, "logger: caller cost of a written statement: median %.0f ns, 99th percentile %.0f ns, max %.0f ns\n",
                 passing.median, passing.p99, passing.max);
    const CallerCost filtered = callerCost(base + QStringLiteral("/filtered"), 500000, false);
    std::fprintf(out, "logger: caller cost of a filtered statement: median %.0f ns\n", filtered.median);
    std::fclose(out);
    QDir(base).removeRecursively();
    return 0;
}
