// The next start's half of a crash report: the crash records that crashed runs left
// in the state folder give their reports' call stacks demangled names, files and
// lines from the modules' debug information, in the report file itself, and, with
// uploads on, the finished report waits in the unsent folder for CrashInfor.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// What a crash wrote down for the next start (written by crashhandler.cpp).
struct CrashRecord
{
    struct Frame
    {
        quint64 address = 0;   // in the module's file
        QByteArray buildId;
        QString modulePath;
        QByteArray function;   // as the crash named it ("N/A" when it could not)
        QByteArray moduleName; // as the report shows it
    };
    bool lookUp = true;        // false for a crash of the lookups themselves
    QString reportPath;
    QVector<Frame> frames;
    QByteArray text;           // the report as the crash wrote it
};

// False for anything that is not a whole record.
bool parseCrashRecord(const QByteArray &bytes, CrashRecord *record);

// The report with its call stack looked up; the text as it was when it holds no call stack.
QByteArray finishedCrashReport(const CrashRecord &record);

// Finishes every record in the state folder: the report file gets the finished text
// in place of the crash's (or appended, when the file lost it), the finished text goes
// to the unsent folder when queueForUpload, and the record is removed.
void finishCrashReports(const QString &stateFolder, bool queueForUpload);
