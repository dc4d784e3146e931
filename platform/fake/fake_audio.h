// A scripted sound device for tests: failure at connection, start or while
// reading, any rate and channel count, packets of any size (holes included),
// and a record of what was asked of the speakers' mute.
#pragma once

#include "platform/audio.h"

#include <QMutex>
#include <QVector>

#include <functional>
#include <vector>

namespace platform {

class FakeAudio : public Audio
{
public:
    struct Packet
    {
        uint32_t frames = 480;
        bool hole = false; // handed out with null data
    };

    // The script; set before the capture is opened.
    AudioResult openResult = AudioResult::ok;
    AudioResult startResult = AudioResult::ok;
    int openDelayMs = 0;           // connection takes this long
    int sampleRate = 48000;
    int channels = 2;
    std::vector<Packet> packets;   // handed out in order; afterwards nothing arrives
    int failAfterPackets = -1;     // reading fails once this many were handed out (-1: never)
    bool realTime = false;         // a packet arrives only when its time has come
    bool initiallyMuted = false;
    // Runs on the capture thread just before packet `index` is handed out.
    std::function<void(int index)> beforePacket;
    // Sample of channel `channel` at running frame `frame`.
    std::function<float(int64_t frame, int channel)> sample = defaultSample;

    static float defaultSample(int64_t frame, int channel);

    AudioResult openDefaultOutput(std::unique_ptr<AudioCapture> *capture) override;

    // What happened.
    int opened() const;
    int destroyed() const;
    int started() const;
    int packetsHandedOut() const;
    bool muted() const;
    QVector<bool> muteCalls() const;        // every setSpeakersMuted value, in order
    int mutedAtDestruction() const;         // -1 before any capture ended

private:
    friend class FakeCapture;
    mutable QMutex mMutex;
    int mOpened = 0;
    int mDestroyed = 0;
    int mStarted = 0;
    int mHandedOut = 0;
    bool mMuted = false;
    QVector<bool> mMuteCalls;
    int mMutedAtDestruction = -1;
};

} // namespace platform
