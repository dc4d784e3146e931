// What the program does when it crashes: it writes a minidump and a readable crash
// report into the state folder, and, when an upload address is configured, leaves a
// copy of the report for CrashInfor to upload at the next start. Everything here that
// runs at the crash is async-signal-safe: no allocation, no locks, no Qt.
#pragma once

#include "platform/crashtrap.h"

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
// installs the handler. With queueForUpload each report is also left in the folder
// of unsent reports. False when the system refused the handler.
bool installCrashHandler(const QString &stateFolder, bool queueForUpload);

// The folder of reports that wait for their upload.
QString unsentCrashReportFolder(const QString &stateFolder);

// The handler itself: dump, report, queue.
void crashHandler(const platform::CrashContext &context);

// Writes the minidump to the path; false when the file could not be made or written.
bool writeMiniDump(const char *path, const platform::CrashContext &context);

// The exception summary in the form of the Windows exception it stands for: code,
// instruction address, flags (always 0: every such fault counts as continuable).
CrashRecordInfo getCrashRecord(const platform::CrashContext &context);

// Up to max frames, innermost first; fields that no lookup answers hold "N/A".
int getCallStack(const platform::CrashContext &context, StackFrameInfo *frames, int max);

// The report text with CR LF line ends; returns its length (cut to size - 1).
std::size_t formatCrashReport(const CrashRecordInfo &record, const StackFrameInfo *frames, int count, char *out,
                              std::size_t size);

// Local time as "yyyy-MM-dd hh-mm-ss" for a moment and a UTC offset in seconds.
void formatCrashTime(std::time_t moment, long utcOffset, char out[20]);

// Builds the report and writes it (appending) to the report folder, and to the
// unsent folder when uploads are on.
void writeCrashLog(const platform::CrashContext &context);
