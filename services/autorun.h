// Starting the program from removable media: the launcher compares the version
// named in the medium's "autorun.inf" with the copies installed in the user's
// data folder, installs the medium's files when they differ and starts the
// installed program; plus a process-wide already-running test. No other part
// of the program calls these functions.
#pragma once

#include <QString>

// 0 when this process created the 1-byte segment of the key, -1 when it exists.
// One segment per process, with the key of the first call, kept for the
// process's life; a segment left by a process that was killed is taken over.
int checkSingleInstance(const QString &key);
// checkSingleInstance with the launcher's key; -1 after telling the user it runs.
int ensureSingleInstance();
// How ensureSingleInstance tells the user (the program's showMessage); a
// warning on the debug output until one is set.
void setAutorunMessageFunction(void (*show)(const QString &text));

// The value "AUTORUN/version" of "autorun.inf" in the current folder; empty when absent.
QString autorunVersion();
// major.minor.build.revision of an executable; empty when it carries none.
QString fileVersion(const QString &path);
// Ends the first (earliest started) process of the calling user, other than
// this one, whose executable has that file name; waits up to 2000 ms. Always false.
bool killProcessByName(const QString &name);
// Starts the file with raised rights (the system asks the user).
void runElevated(const QString &path);
// Opens a file of the data folder with its associated program; an executable,
// script or desktop entry is not run: its folder is opened instead.
void openDataFile(const QString &name);
// The launcher: 0 when the installed program was started or found current, -1
// after an update that restarts it with raised rights.
int autorunLaunch();
