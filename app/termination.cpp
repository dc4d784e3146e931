/*
 * Passes the sound clean-up on to the platform's audio object.
 */
#include "app/termination.h"

#include "logging/logger.h"
#include "platform/audio.h"

void restoreSoundLeftBehind()
{
    platform::audio().restoreLeftBehind();
}
