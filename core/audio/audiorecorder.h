// The capture loop of the sound pipeline: takes the default output device's
// packets, keeps at most two channels, follows the user's sound switch (speakers
// muted and packets handed on while it is 1, neither otherwise) and gives the
// speakers back the mute state they had when it was made.
#pragma once

#include "platform/audio.h"

#include <atomic>
#include <cstdint>
#include <memory>

class AudioRecorder
{
public:
    // Called on the capture thread for every packet handed on; a negative
    // result ends the capture loop.
    typedef int (*PacketCallback)(void *userData, const uint8_t *data, int bytes, int sampleRate, int channels);

    // The two-channel copy of a wider device's packet goes through this area;
    // larger packets are handed on in several pieces.
    static const int kStereoAreaBytes = 65536;

    AudioRecorder();
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder &) = delete;
    AudioRecorder &operator=(const AudioRecorder &) = delete;

    void setCallback(PacketCallback callback, void *userData);
    // Runs until stop() or a capture failure: 0 after a stop, negative otherwise.
    int record();
    // Any thread.
    void stop() { mStop.store(1); }

    // The last packet handed on (read by the encoder thread).
    int lastBytes() const { return mLastBytes.load(); }
    int lastSampleRate() const { return mLastRate.load(); }
    int lastChannels() const { return mLastChannels.load(); }

private:
    void followSoundSwitch(int value);
    int handOn(const uint8_t *data, uint32_t frames, int deviceChannels, int sampleRate);

    std::unique_ptr<platform::AudioCapture> mCapture;
    platform::AudioResult mOpenResult = platform::AudioResult::error;
    std::atomic<int> mStop{0};
    bool mInitialMute = false;
    int mLastSwitch = -1;
    PacketCallback mCallback = nullptr;
    void *mUserData = nullptr;
    std::atomic<int> mLastBytes{0};
    std::atomic<int> mLastRate{0};
    std::atomic<int> mLastChannels{0};
    std::unique_ptr<float[]> mStereo;
};
