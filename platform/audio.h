// The sound the machine plays, captured on its way to the default output device
// (a loopback of that device), and the "mute" of that device that keeps the sound
// from the speakers while it is still captured.
#pragma once

#include "platform/registry.h"

#include <cstdint>
#include <memory>

namespace platform {

enum class AudioResult {
    ok,
    noServer, // no sound service to talk to
    noDevice, // the service has no output device
    error     // the service refused or went away
};

inline const char *audioResultText(AudioResult result)
{
    switch (result) {
    case AudioResult::ok: return "ok";
    case AudioResult::noServer: return "no sound server";
    case AudioResult::noDevice: return "no output device";
    case AudioResult::error: return "error";
    }
    return "?";
}

// What a capture delivers: interleaved 32-bit float samples.
struct AudioFormat
{
    int sampleRate = 0;
    int channels = 0;
    int bitsPerSample = 0;
    int averageBytesPerSecond = 0;
};

// One capture of the default output device. All calls come from one thread.
class AudioCapture
{
public:
    // Ends the capture; routing changed by setSpeakersMuted is given back.
    virtual ~AudioCapture() = default;

    // Starts capturing in the device's own rate and channel count.
    virtual AudioResult start(AudioFormat *format) = 0;
    // Frames in the next packet; 0 while none has arrived yet.
    virtual AudioResult nextPacketFrames(uint32_t *frames) = 0;
    // The next packet, valid until releaseBuffer. data is null for a stretch the
    // device lost (frames still counts it); silent marks a packet of silence.
    virtual AudioResult getBuffer(const uint8_t **data, uint32_t *frames, bool *silent) = 0;
    virtual void releaseBuffer() = 0;
    virtual void stop() = 0;

    // Whether the speakers are muted by this capture: the device's sound still
    // reaches the capture but no longer the speakers.
    virtual bool speakersMuted() = 0;
    virtual AudioResult setSpeakersMuted(bool muted) = 0;
};

class Audio
{
public:
    virtual ~Audio() = default;
    // Connects to the sound service and finds its default output device.
    virtual AudioResult openDefaultOutput(std::unique_ptr<AudioCapture> *capture) = 0;
    // Puts back what the muted capture of a run that did not end cleanly (a crash, a kill)
    // left behind: the streams and the default device return to the device recorded when it
    // muted, and its private routing is removed. Only while no capture of this process runs
    // (start-up, the end of the program). The number of leftovers cleared; -1 without a service.
    virtual int restoreLeftBehind() { return 0; }
};

inline Audio &audio() { return Registry<Audio>::get(); }

} // namespace platform
