/*
 * Plays a scripted sound device: openDefaultOutput hands out a FakeCapture, which walks through
 * the packets, fills them from the sample function and reports back to the FakeAudio that made it.
 * Counters and mute state are guarded by mMutex, so a test can read them from another thread. The
 * capture holds a plain pointer to its FakeAudio, which must outlive it.
 */
#include "platform/fake/fake_audio.h"

#include <QElapsedTimer>
#include <QThread>

#include <cmath>

namespace platform {

// The 48000 is fixed, not taken from sampleRate; at that rate channel 0 gets 440 Hz and channel 1
// gets 880 Hz.
float FakeAudio::defaultSample(int64_t frame, int channel)
{
    // A different tone per channel, so a test can tell them apart.
    return float(0.25 * std::sin(2.0 * M_PI * 440.0 * (channel + 1) * double(frame) / 48000.0));
}

class FakeCapture : public AudioCapture
{
public:
    explicit FakeCapture(FakeAudio *audio) : mAudio(audio) {}

    ~FakeCapture() override
    {
        QMutexLocker lock(&mAudio->mMutex);
        ++mAudio->mDestroyed;
        mAudio->mMutedAtDestruction = mAudio->mMuted ? 1 : 0;
    }

    AudioResult start(AudioFormat *format) override
    {
        {
            QMutexLocker lock(&mAudio->mMutex);
            // Counted before the scripted result is looked at, so a failed start counts too.
            ++mAudio->mStarted;
        }
        if (mAudio->startResult != AudioResult::ok)
            return mAudio->startResult;
        format->sampleRate = mAudio->sampleRate;
        format->channels = mAudio->channels;
        format->bitsPerSample = 32;
        // 4 bytes per float sample: 48000 frames of 2 channels make 384000.
        format->averageBytesPerSecond = mAudio->sampleRate * mAudio->channels * 4;
        mClock.start();
        mRunning = true;
        return AudioResult::ok;
    }

    AudioResult nextPacketFrames(uint32_t *frames) override
    {
        *frames = 0;
        if (!mRunning)
            return AudioResult::error;
        // mNext is the number of packets handed out: with a limit of 2, packets 0 and 1 arrive and
        // the next call fails. Tested before the end of the list, so the failure can also follow
        // the last packet.
        if (mAudio->failAfterPackets >= 0 && mNext >= mAudio->failAfterPackets)
            return AudioResult::error;
        if (mNext >= int(mAudio->packets.size()))
            return AudioResult::ok;
        // A packet is due once the frames before it have had time to play: with 480 frames out at
        // 48000 Hz, the next waits until 10 ms after start.
        if (mAudio->realTime && mClock.elapsed() * mAudio->sampleRate < mFramesOut * 1000)
            return AudioResult::ok;
        *frames = mAudio->packets[size_t(mNext)].frames;
        return AudioResult::ok;
    }

    AudioResult getBuffer(const uint8_t **data, uint32_t *frames, bool *silent) override
    {
        *data = nullptr;
        *frames = 0;
        *silent = false;
        uint32_t ready = 0;
        // The same checks apply here, so a packet cannot be fetched early; with none due the
        // result is ok with 0 frames.
        const AudioResult r = nextPacketFrames(&ready);
        if (r != AudioResult::ok || ready == 0)
            return r;
        // Called without mMutex held, so the callback may use the locking getters of FakeAudio.
        if (mAudio->beforePacket)
            mAudio->beforePacket(mNext);
        const FakeAudio::Packet &packet = mAudio->packets[size_t(mNext)];
        mBuffer.resize(size_t(packet.frames) * size_t(mAudio->channels));
        for (uint32_t i = 0; i < packet.frames; ++i) {
            for (int c = 0; c < mAudio->channels; ++c)
                mBuffer[size_t(i) * size_t(mAudio->channels) + size_t(c)] = mAudio->sample(mFramesOut + i, c);
        }
        *data = packet.hole ? nullptr : reinterpret_cast<const uint8_t *>(mBuffer.data());
        *silent = packet.hole;
        *frames = packet.frames;
        // Holes count as well, so the tone resumes where it would have been without the gap.
        mFramesOut += packet.frames;
        ++mNext;
        QMutexLocker lock(&mAudio->mMutex);
        ++mAudio->mHandedOut;
        return AudioResult::ok;
    }

    void releaseBuffer() override {}
    void stop() override { mRunning = false; }

    bool speakersMuted() override
    {
        QMutexLocker lock(&mAudio->mMutex);
        return mAudio->mMuted;
    }

    AudioResult setSpeakersMuted(bool muted) override
    {
        QMutexLocker lock(&mAudio->mMutex);
        mAudio->mMuteCalls.append(muted);
        mAudio->mMuted = muted;
        return AudioResult::ok;
    }

private:
    FakeAudio *mAudio;
    std::vector<float> mBuffer;
    QElapsedTimer mClock;
    int64_t mFramesOut = 0;
    int mNext = 0;
    bool mRunning = false;
};

AudioResult FakeAudio::openDefaultOutput(std::unique_ptr<AudioCapture> *capture)
{
    // Waits before taking the lock, so the getters do not block meanwhile.
    if (openDelayMs > 0)
        QThread::msleep(unsigned(openDelayMs));
    {
        QMutexLocker lock(&mMutex);
        // A failing opening counts too and also resets the mute state; mMuteCalls carries on
        // across openings.
        ++mOpened;
        mMuted = initiallyMuted;
    }
    if (openResult != AudioResult::ok)
        return openResult;
    *capture = std::make_unique<FakeCapture>(this);
    return AudioResult::ok;
}

int FakeAudio::opened() const
{
    QMutexLocker lock(&mMutex);
    return mOpened;
}

int FakeAudio::destroyed() const
{
    QMutexLocker lock(&mMutex);
    return mDestroyed;
}

int FakeAudio::started() const
{
    QMutexLocker lock(&mMutex);
    return mStarted;
}

int FakeAudio::packetsHandedOut() const
{
    QMutexLocker lock(&mMutex);
    return mHandedOut;
}

bool FakeAudio::muted() const
{
    QMutexLocker lock(&mMutex);
    return mMuted;
}

QVector<bool> FakeAudio::muteCalls() const
{
    QMutexLocker lock(&mMutex);
    return mMuteCalls;
}

int FakeAudio::mutedAtDestruction() const
{
    QMutexLocker lock(&mMutex);
    return mMutedAtDestruction;
}

} // namespace platform
