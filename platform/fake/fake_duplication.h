// Scripted desktop duplication: outputs with fixed pictures, and results that a
// test queues for the next calls (time-out, access denied, lost, any error),
// pointer shapes of every type, and counters of what the grabber did.
#pragma once

#include "platform/duplication.h"

#include <deque>
#include <mutex>

namespace platform {

class FakeDuplication : public Duplication
{
public:
    struct Output
    {
        DuplOutputDesc desc;
        std::vector<uint8_t> pixels; // the output's own rows (before turning), BGRA
        int pitch = 0;
    };

    bool usable() override;
    DuplStatus openDevice(std::unique_ptr<DuplDevice> &device) override;

    // Script (all thread-safe).
    void setUsable(bool usable);
    void setOpenResult(DuplStatus status);
    void setOutputs(const std::vector<Output> &outputs);
    void queueAcquireResult(DuplStatus status);       // used up one per acquire; none queued: Ok
    void setPointer(bool visible, int x, int y);      // relative to the output
    void setShape(const DuplPointerShape &shape, const std::vector<uint8_t> &bytes,
                  DuplStatus result = DuplStatus::Ok);
    void fillOutput(size_t index, uint32_t bgra);

    // What happened.
    int opens() const;
    int acquires() const;
    int releases() const;
    int liveDevices() const;

    // A single output of the given size at the origin, filled with one colour.
    static Output solidOutput(int width, int height, uint32_t bgra, int rotation = RotationIdentity,
                              bool primary = true, int left = 0, int top = 0);

private:
    friend class FakeDuplDevice;
    friend class FakeDuplOutput;
    mutable std::mutex mMutex;
    bool mUsable = true;
    DuplStatus mOpenResult = DuplStatus::Ok;
    std::vector<Output> mOutputs;
    std::deque<DuplStatus> mAcquireResults;
    DuplFrameInfo mFrameInfo;
    DuplPointerShape mShape;
    std::vector<uint8_t> mShapeBytes;
    DuplStatus mShapeResult = DuplStatus::Ok;
    int mOpens = 0, mAcquires = 0, mReleases = 0, mLiveDevices = 0;
};

} // namespace platform
