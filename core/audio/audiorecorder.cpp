/*
 * Reads sound packets from the default output's capture and passes them to a callback as 32-bit
 * samples in one or two channels. The constructor opens the capture and notes the speakers' mute
 * state, which the destructor puts back. record() loops on the calling thread until mStop is set,
 * the callback returns a negative value or the device fails. For each packet, followSoundSwitch()
 * first matches the mute to the sound setting, then handOn() cuts wider layouts down to stereo.
 */
#include "core/audio/audiorecorder.h"

#include "core/settings/settings.h"
#include "logging/logger.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

AudioRecorder::AudioRecorder() : mStereo(new float[kStereoAreaBytes / sizeof(float)])
{
    mOpenResult = platform::audio().openDefaultOutput(&mCapture);
    if (mOpenResult == platform::AudioResult::ok && mCapture)
        mInitialMute = mCapture->speakersMuted();
    else
        QLOG_INFO() << "AudioRecorder: no sound capture:" << platform::audioResultText(mOpenResult);
}

AudioRecorder::~AudioRecorder()
{
    if (mCapture && mCapture->speakersMuted() != mInitialMute)
        mCapture->setSpeakersMuted(mInitialMute);
}

void AudioRecorder::setCallback(PacketCallback callback, void *userData)
{
    mCallback = callback;
    mUserData = userData;
}

int AudioRecorder::record()
{
    if (!mCapture)
        return -1;
    platform::AudioFormat format;
    const platform::AudioResult started = mCapture->start(&format);
    // Only 32-bit samples are accepted, because handOn() sizes its output at 32 bits per sample
    // and reads wide packets as floats.
    if (started != platform::AudioResult::ok || format.bitsPerSample != 32 || format.channels <= 0 ||
        format.sampleRate <= 0) {
        QLOG_INFO() << "AudioRecorder: capture did not start:" << platform::audioResultText(started);
        mCapture->stop();
        return -1;
    }
    printf("AudioRecorder::nChannels %d, nSamplesPerSec %d , wBitsPerSample %d, nAvgBytesPerSec %d\n",
           format.channels, format.sampleRate, format.bitsPerSample, format.averageBytesPerSecond);
    fflush(stdout);

    int result = 0;
    while (mStop.load() == 0 && result == 0) {
        uint32_t frames = 0;
        if (mCapture->nextPacketFrames(&frames) != platform::AudioResult::ok) {
            result = -1;
            break;
        }
        if (frames == 0) {
            // Nothing is queued, so a short sleep avoids spinning while mStop is still checked
            // often.
            platform::sleepMs(2);
            continue;
        }
        while (frames != 0 && mStop.load() == 0) {
            const uint8_t *data = nullptr;
            uint32_t got = 0;
            bool silent = false;
            if (mCapture->getBuffer(&data, &got, &silent) != platform::AudioResult::ok) {
                result = -1;
                break;
            }
            // Silent packets go on as they are: the receiver plays silence too.
            const int soundSwitch = getSoundEnable();
            followSoundSwitch(soundSwitch);
            if (mCallback && data && got > 0 && soundSwitch == 1 &&
                handOn(data, got, format.channels, format.sampleRate) < 0) {
                // The break skips the release further down, so the buffer has to be given back
                // here.
                mCapture->releaseBuffer();
                result = 1; // the receiving side asked to end
                break;
            }
            mCapture->releaseBuffer();
            // Asking again drains the queue without sleeping; zero frames leads back to the outer
            // loop.
            if (mCapture->nextPacketFrames(&frames) != platform::AudioResult::ok) {
                result = -1;
                break;
            }
        }
    }
    mCapture->stop();
    if (result < 0) {
        QLOG_INFO() << "AudioRecorder: capture ended by the device";
    }
    // A stop through mStop or the callback counts as success; only a device failure gives -1.
    return result < 0 ? -1 : 0;
}

void AudioRecorder::followSoundSwitch(int value)
{
    // Acts only when the setting changes, so a mute altered elsewhere in between is left alone.
    if (value == mLastSwitch)
        return;
    mLastSwitch = value;
    // Only 1 means on, for the mute as for sending.
    const bool mute = value == 1;
    if (mCapture->speakersMuted() != mute) {
        mCapture->setSpeakersMuted(mute);
        QLOG_DEBUG() << "SetMute false";
    }
}

int AudioRecorder::handOn(const uint8_t *data, uint32_t frames, int deviceChannels, int sampleRate)
{
    const int kept = std::min(deviceChannels, 2);
    if (deviceChannels <= 2) {
        // For example, 480 stereo frames give 2 * 32 * 480 / 8 = 3840 bytes, passed on without
        // copying.
        const int bytes = kept * 32 * int(frames) / 8;
        mLastBytes.store(bytes);
        mLastRate.store(sampleRate);
        mLastChannels.store(kept);
        return mCallback(mUserData, data, bytes, sampleRate, kept);
    }
    // Wider devices: the first two channels of every frame, area by area.
    const float *in = reinterpret_cast<const float *>(data);
    const uint32_t perArea = kStereoAreaBytes / (2 * sizeof(float));
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(perArea, frames - done);
        for (uint32_t i = 0; i < n; ++i) {
            // With six channels, frame 10 of the first area is read from in[60] and in[61] and
            // lands in mStereo[20] and mStereo[21].
            mStereo[2 * i] = in[size_t(done + i) * size_t(deviceChannels)];
            mStereo[2 * i + 1] = in[size_t(done + i) * size_t(deviceChannels) + 1];
        }
        const int bytes = int(n * 2 * sizeof(float));
        mLastBytes.store(bytes);
        mLastRate.store(sampleRate);
        mLastChannels.store(2);
        const int r = mCallback(mUserData, reinterpret_cast<const uint8_t *>(mStereo.get()), bytes, sampleRate, 2);
        // A negative answer drops the rest of the packet; otherwise the next area overwrites
        // mStereo.
        if (r < 0)
            return r;
        done += n;
    }
    return 0;
}
