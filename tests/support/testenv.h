// What the test harness set up for this test program (tests/harness/harness.py).
#pragma once

#include <QString>
#include <QtGlobal>
#include <QStringList>

// A sanitized build runs several times slower and holds freed memory back for a while
// (to catch a use after free): a bound on the program's own work there is scaled by
// kSlowdown, and one on its memory allows for what the sanitizer holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kSlowdown = kSanitized ? 3 : 1;
// The freed memory a sanitized build holds back at most (its quarantine's default size).
constexpr qint64 kHeldBackMiB = kSanitized ? 256 : 0;

namespace testenv {

QString sourceDir();          // the project's source folder
// The name that the build's debug information gives the project file `relative`
// ("app/main.cpp"): as a crash report's call stack shows it.
QString debugSourcePath(const QString &relative);
QString tmpDir();             // the harness's temporary folder for this test
QString python();             // the Python interpreter the harness runs on
QString senderIp();           // first sender address in the harness's namespaces (empty without --netns)
QString receiverIp();         // first receiver address (empty without --netns)
QStringList senderIps();
QStringList receiverIps();
QString receiverNamespace();  // name of the receiver namespace (empty without --netns)
bool hasDisplay();

// Runs a program to its end (at most timeoutMs); returns its exit code, -1 on a time-out.
int runProgram(const QString &program, const QStringList &args, QByteArray *out = nullptr, int timeoutMs = 30000);

} // namespace testenv
