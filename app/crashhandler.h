// What the program does when it crashes: it writes a minidump into the state folder,
// a crash report into the documents folder's "QuorilCrashLogs", and a crash record
// (the report and where each frame's address comes from) into the state folder. At
// the next start the record gives the report's call stack its names, files and lines
// (crashreports.h) before the report is uploaded. Everything here that runs at the
// crash is async-signal-safe: no allocation, no locks, no Qt.
#pragma once

#include "platform/crashtrap.h"
#include "platform/stackwalk.h"

#include <QString>

#include <cstddef>
#include <ctime>

struct CrashRecordInfo
{
    char errorCode[32];
    char address[32];
    char flags[32];
};

struct StackFrameInfo
{
    char moduleName[1024];
    char functionName[1024];
    char fileName[1024];
    char lineNumber[1024];
};

// The program's version as the report names it.
extern const char kCrashReportVersion[];

// Remembers the folders and the local time offset, prepares the stack walker and
// installs the handler. False when the system refused the handler.
bool installCrashHandler(const QString &stateFolder, const QString &reportFolder);

// Where the reports go: the documents folder's "QuorilCrashLogs".
QString crashReportFolder();
// The folder of reports that wait for their upload.
QString unsentCrashReportFolder(const QString &stateFolder);
// The folder of crash records that wait for the next start.
QString crashRecordFolder(const QString &stateFolder);

// While set, a crash is taken for one of the symbol lookups of the next start, and
// its record asks for no lookups: a file that crashes the lookups must not stop
// every start after it.
void setLookingUpSymbols(bool lookingUp);

// The handler itself: dump, report, queue.
void crashHandler(const platform::CrashContext &context);

// Writes the minidump to the path; false when the file could not be made or written.
bool writeMiniDump(const char *path, const platform::CrashContext &context);

// The exception summary in the form of the Windows exception it stands for: code,
// instruction address, flags (always 0: every such fault counts as continuable).
CrashRecordInfo getCrashRecord(const platform::CrashContext &context);

// Up to max frames, innermost first; fields that no lookup answers hold "N/A". With
// origins, also where each frame's address comes from (modulePath empty when unknown).
int getCallStack(const platform::CrashContext &context, StackFrameInfo *frames, int max,
                 platform::FrameOrigin *origins = nullptr);

// The report text with CR LF line ends; returns its length (cut to size - 1).
std::size_t formatCrashReport(const CrashRecordInfo &record, const StackFrameInfo *frames, int count, char *out,
                              std::size_t size);
// The call stack's lines alone, in the same form.
std::size_t formatCallStack(const StackFrameInfo *frames, int count, char *out, std::size_t size);

// Local time as "yyyy-MM-dd hh-mm-ss" for a moment and a UTC offset in seconds.
void formatCrashTime(std::time_t moment, long utcOffset, char out[20]);

// Builds the report, writes it (appending) to the report folder and leaves its
// crash record for the next start.
void writeCrashLog(const platform::CrashContext &context);
