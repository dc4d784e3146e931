// A program that installs the crash handler and then crashes in the way its first
// argument names, or (mode "upload") sends the reports a crash left behind.
//   crashprobe null|abort|overflow <state folder> [upload url]
//   crashprobe upload <state folder> <upload url>
#include "app/crashhandler.h"
#include "app/crashinfor.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

// The undefined-behaviour sanitizer would stop the program before the store.
__attribute__((noinline, no_sanitize_undefined)) void crashWithNullPointer()
{
    volatile int *volatile target = nullptr;
    *target = 1;
}

__attribute__((noinline)) void crashWithAbort()
{
    std::abort();
}

#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int crashWithStackOverflow(int depth)
{
    volatile char pad[2048];
    pad[depth % 2048] = char(depth);
    // The use after the call keeps it from becoming a loop.
    return crashWithStackOverflow(depth + 1) + pad[(depth * 7) % 2048];
}

} // extern "C"

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: crashprobe null|abort|overflow|upload <state folder> [upload url]\n");
        return 2;
    }
    const char *mode = argv[1];
    const QString folder = QString::fromLocal8Bit(argv[2]);
    const QString url = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();

    if (std::strcmp(mode, "upload") == 0) {
        QCoreApplication app(argc, argv);
        CrashInfor infor(url);
        QObject::connect(&infor, &CrashInfor::uploadsFinished, &app, &QCoreApplication::quit);
        QTimer::singleShot(0, &infor, [&] { infor.uploadUnsentReports(unsentCrashReportFolder(folder)); });
        QTimer::singleShot(20000, &app, [] { std::exit(3); });
        return app.exec();
    }

    if (!installCrashHandler(folder, !url.isEmpty()))
        return 4;
    if (std::strcmp(mode, "null") == 0)
        crashWithNullPointer();
    else if (std::strcmp(mode, "abort") == 0)
        crashWithAbort();
    else if (std::strcmp(mode, "overflow") == 0)
        return crashWithStackOverflow(0);
    return 5;
}
