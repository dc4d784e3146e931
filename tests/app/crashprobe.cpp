// A program that installs the crash handler and then crashes in the way its first
// argument names, or (mode "restart") does what the program's next start does with
// the reports a crash left behind: finishes them and, given an address, sends them.
// The lines marked "crash:" are where each kind of crash happens.
//   crashprobe null|member|abort|overflow <state folder> <report folder>
//   crashprobe restart <state folder> [upload url]
#include "app/crashhandler.h"
#include "app/crashinfor.h"
#include "app/crashreports.h"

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
    *target = 1; // crash: null
}

__attribute__((noinline)) void crashWithAbort()
{
    std::abort(); // crash: abort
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

// A crash in C++ code, whose names the loader knows only mangled.
namespace probe {
struct Fault
{
    __attribute__((noinline, no_sanitize_undefined)) static void store(volatile int *target)
    {
        *target = 1; // crash: member
    }
};
} // namespace probe

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: crashprobe null|member|abort|overflow <state folder> <report folder>\n"
                             "       crashprobe restart <state folder> [upload url]\n");
        return 2;
    }
    const char *mode = argv[1];
    const QString folder = QString::fromLocal8Bit(argv[2]);
    const QString other = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();

    if (std::strcmp(mode, "restart") == 0) {
        finishCrashReports(folder, !other.isEmpty());
        if (other.isEmpty())
            return 0;
        QCoreApplication app(argc, argv);
        CrashInfor infor(other);
        QObject::connect(&infor, &CrashInfor::uploadsFinished, &app, &QCoreApplication::quit);
        QTimer::singleShot(0, &infor, [&] { infor.uploadUnsentReports(unsentCrashReportFolder(folder)); });
        QTimer::singleShot(20000, &app, [] { std::exit(3); });
        return app.exec();
    }

    if (!installCrashHandler(folder, other))
        return 4;
    if (std::strcmp(mode, "null") == 0)
        crashWithNullPointer();
    else if (std::strcmp(mode, "member") == 0) {
        // Read at run time, so the compiler cannot turn the store into a trap of its own.
        volatile int *volatile nowhere = nullptr;
        probe::Fault::store(nowhere);
    }
    else if (std::strcmp(mode, "abort") == 0)
        crashWithAbort();
    else if (std::strcmp(mode, "overflow") == 0)
        return crashWithStackOverflow(0);
    return 5;
}
