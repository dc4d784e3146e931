// The sound routing a run that ended badly left behind. (SIGTERM and SIGINT end
// the program the way its close button does: app/quitsignals.h.)
#pragma once

// Gives back the sound routing a run that did not end cleanly left behind (the speakers
// "muted" by a private sink). For start-up and the end of main, when no capture runs.
void restoreSoundLeftBehind();
