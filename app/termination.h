// How the program ends when it is not closed through its window: SIGTERM and
// SIGINT end it the way the close button does, so a running stream is torn
// down and the sound routing it changed is given back.
#pragma once

class QObject;

// Installs handlers for SIGTERM and SIGINT that ask the application to quit from its
// event loop; a second signal while quitting ends the process at once.
void quitOnTerminationSignals(QObject *parent);

// Gives back the sound routing a run that did not end cleanly left behind (the speakers
// "muted" by a private sink). For start-up and the end of main, when no capture runs.
void restoreSoundLeftBehind();
