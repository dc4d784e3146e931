/*
 * Stands in for desktop duplication with outputs, results and pointer data set by a test.
 * openDevice makes a device, duplicateOutputs gives it one handle per output, and acquireNextFrame
 * copies that output's pixels for map to show. Script and counters live in the FakeDuplication
 * under mMutex, so a test can change them while another thread grabs. Devices and handles hold
 * plain pointers to it, so it must outlive them.
 */
#include "platform/fake/fake_duplication.h"

#include <cstring>

namespace platform {

class FakeDuplOutput : public DuplOutput
{
public:
    // The output is named by index, not by reference, so a handle already given out sees what
    // setOutputs puts there later.
    FakeDuplOutput(FakeDuplication *fake, size_t index) : mFake(fake), mIndex(index) {}

    DuplOutputDesc describe() override
    {
        std::lock_guard<std::mutex> lock(mFake->mMutex);
        return mIndex < mFake->mOutputs.size() ? mFake->mOutputs[mIndex].desc : DuplOutputDesc();
    }

    DuplStatus acquireNextFrame(uint32_t, DuplFrameInfo &info) override
    {
        std::lock_guard<std::mutex> lock(mFake->mMutex);
        // Failed attempts count too, so this can run ahead of mReleases.
        ++mFake->mAcquires;
        DuplStatus status = DuplStatus::Ok;
        // One queue serves all outputs, and each attempt uses up one entry. With only Timeout
        // queued, the first acquire times out and the second succeeds.
        if (!mFake->mAcquireResults.empty()) {
            status = mFake->mAcquireResults.front();
            mFake->mAcquireResults.pop_front();
        }
        if (status != DuplStatus::Ok)
            return status;
        // setOutputs may have shortened the list since this handle was made; the caller is told to
        // duplicate anew.
        if (mIndex >= mFake->mOutputs.size())
            return DuplStatus::AccessLost;
        // A copy, so the pointer from map stays valid and its pixels unchanged while fillOutput or
        // setOutputs runs, until the next successful acquire.
        mFrame = mFake->mOutputs[mIndex].pixels;
        mPitch = mFake->mOutputs[mIndex].pitch;
        info = mFake->mFrameInfo;
        // The size is reported with every frame that shows the pointer, not just when the shape
        // changed.
        if (info.pointerVisible)
            info.pointerShapeBufferSize = uint32_t(mFake->mShapeBytes.size());
        return DuplStatus::Ok;
    }

    DuplStatus map(const uint8_t **bits, int *pitch) override
    {
        *bits = mFrame.data();
        *pitch = mPitch;
        return DuplStatus::Ok;
    }
    void unmap() override {}
    void releaseFrame() override
    {
        std::lock_guard<std::mutex> lock(mFake->mMutex);
        ++mFake->mReleases;
    }

    DuplStatus pointerShape(uint8_t *buffer, uint32_t size, uint32_t *required, DuplPointerShape &shape) override
    {
        std::lock_guard<std::mutex> lock(mFake->mMutex);
        // A scripted failure comes before the size check and leaves *required untouched.
        if (mFake->mShapeResult != DuplStatus::Ok)
            return mFake->mShapeResult;
        const uint32_t bytes = uint32_t(mFake->mShapeBytes.size());
        if (required)
            *required = bytes;
        // A null buffer with size 0 can be used to ask for the size; shape is filled in only on
        // success.
        if (!buffer || size < bytes)
            return DuplStatus::MoreData;
        std::memcpy(buffer, mFake->mShapeBytes.data(), bytes);
        shape = mFake->mShape;
        return DuplStatus::Ok;
    }

private:
    FakeDuplication *mFake;
    size_t mIndex;
    std::vector<uint8_t> mFrame;
    int mPitch = 0;
};

class FakeDuplDevice : public DuplDevice
{
public:
    explicit FakeDuplDevice(FakeDuplication *fake) : mFake(fake)
    {
        std::lock_guard<std::mutex> lock(mFake->mMutex);
        ++mFake->mLiveDevices;
    }
    ~FakeDuplDevice() override
    {
        std::lock_guard<std::mutex> lock(mFake->mMutex);
        --mFake->mLiveDevices;
    }

    DuplStatus duplicateOutputs(std::vector<std::unique_ptr<DuplOutput>> &outputs) override
    {
        size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(mFake->mMutex);
            count = mFake->mOutputs.size();
        }
        // Handles are appended; what outputs already held stays in it.
        for (size_t i = 0; i < count; ++i)
            outputs.push_back(std::make_unique<FakeDuplOutput>(mFake, i));
        return count ? DuplStatus::Ok : DuplStatus::Unavailable;
    }

private:
    FakeDuplication *mFake;
};

bool FakeDuplication::usable()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mUsable;
}

DuplStatus FakeDuplication::openDevice(std::unique_ptr<DuplDevice> &device)
{
    {
        // The lock must end with this block: the FakeDuplDevice constructor takes the same
        // non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> lock(mMutex);
        // Refused openings count as well.
        ++mOpens;
        if (mOpenResult != DuplStatus::Ok)
            return mOpenResult;
    }
    device = std::make_unique<FakeDuplDevice>(this);
    return DuplStatus::Ok;
}

void FakeDuplication::setUsable(bool usable)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mUsable = usable;
}

void FakeDuplication::setOpenResult(DuplStatus status)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Stays in force for every later openDevice, unlike a queued acquire result, which is used
    // once.
    mOpenResult = status;
}

void FakeDuplication::setOutputs(const std::vector<Output> &outputs)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOutputs = outputs;
}

void FakeDuplication::queueAcquireResult(DuplStatus status)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAcquireResults.push_back(status);
}

void FakeDuplication::setPointer(bool visible, int x, int y)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFrameInfo.pointerVisible = visible;
    mFrameInfo.pointerX = x;
    mFrameInfo.pointerY = y;
}

void FakeDuplication::setShape(const DuplPointerShape &shape, const std::vector<uint8_t> &bytes, DuplStatus result)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mShape = shape;
    mShapeBytes = bytes;
    // Returned by pointerShape in place of the shape unless it is Ok.
    mShapeResult = result;
}

void FakeDuplication::fillOutput(size_t index, uint32_t bgra)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // An unknown index is ignored. A frame already acquired keeps its old pixels; the new colour
    // shows from the next acquire.
    if (index >= mOutputs.size())
        return;
    std::vector<uint8_t> &pixels = mOutputs[index].pixels;
    // The value is copied in the machine's byte order: on a little-endian one 0xFF112233 is stored
    // as 33 22 11 FF.
    for (size_t i = 0; i + 4 <= pixels.size(); i += 4)
        std::memcpy(&pixels[i], &bgra, 4);
}

int FakeDuplication::opens() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpens;
}

int FakeDuplication::acquires() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mAcquires;
}

int FakeDuplication::releases() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReleases;
}

int FakeDuplication::liveDevices() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLiveDevices;
}

FakeDuplication::Output FakeDuplication::solidOutput(int width, int height, uint32_t bgra, int rotation,
                                                     bool primary, int left, int top)
{
    // Only builds the description; it takes effect once passed to setOutputs.
    Output output;
    const bool turned = rotation == Rotation90 || rotation == Rotation270;
    output.desc.desktop = {left, top, left + width, top + height};
    output.desc.rotation = rotation;
    output.desc.primary = primary;
    // A turned output hands out its frames in its own (unturned) orientation.
    const int srcWidth = turned ? height : width;
    // For a 1080 x 1920 area turned by 90 degrees the frame is 1920 wide and 1080 high, with a
    // pitch of 7680 bytes.
    const int srcHeight = turned ? width : height;
    output.pitch = srcWidth * 4;
    output.pixels.resize(size_t(output.pitch) * srcHeight);
    for (size_t i = 0; i + 4 <= output.pixels.size(); i += 4)
        std::memcpy(&output.pixels[i], &bgra, 4);
    return output;
}

} // namespace platform
