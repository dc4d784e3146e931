/*
 * Readers hold no picture of their own: size, colour, cursor, faults and counters live in the
 * factory, guarded by its mutex, so a setter affects readers already open. A copy waits for the
 * refresh, then stalls if due, then is counted and either fails or fills the buffer. Copy numbers
 * run across all readers of one factory, from its creation.
 */
#include "platform/fake/fake_screencopy.h"
#include "platform/clock.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace platform {

// Keeps a plain pointer to the factory, which must outlive it.
class FakeScreenCopy : public ScreenCopy
{
public:
    explicit FakeScreenCopy(FakeScreenCopyFactory *factory) : mFactory(factory) {}

    ScreenSize size() override
    {
        std::lock_guard<std::mutex> lock(mFactory->mMutex);
        return mFactory->mSize;
    }

    bool copyArea(uint8_t *bgra, int x, int y, int width, int height) override
    {
        waitForRefresh();
        stallIfDue();
        return copy(bgra, x, y, width, height);
    }

    // Before the copy is counted, so that the stalled one is the copy with the set number.
    void stallIfDue()
    {
        int ms = 0;
        {
            std::lock_guard<std::mutex> lock(mFactory->mMutex);
            // Looks one ahead: for stall number 3 this holds while two copies are counted.
            if (mFactory->mStallCopy > 0 && mFactory->mCopies + 1 == mFactory->mStallCopy)
                ms = mFactory->mStallMs;
        }
        if (ms <= 0)
            return;
        // Slept without the lock, so that setters and other readers aren't blocked.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::lock_guard<std::mutex> lock(mFactory->mMutex);
        mFactory->mStallEndedAt = tickCount();
    }

    void waitForRefresh()
    {
        std::chrono::steady_clock::time_point next;
        {
            std::lock_guard<std::mutex> lock(mFactory->mMutex);
            if (mFactory->mRefreshMs <= 0)
                return;
            const auto now = std::chrono::steady_clock::now();
            // The first copy sets the time that later refreshes are measured from, and doesn't
            // wait.
            if (!mFactory->mRefreshed) {
                mFactory->mRefreshed = true;
                mFactory->mFirstRefresh = now;
                return;
            }
            const std::chrono::steady_clock::duration period = std::chrono::milliseconds(mFactory->mRefreshMs);
            // Whole periods elapsed, plus one: with 40 ms and a copy 100 ms after the first, 100 /
            // 40 = 2, so it waits until 120 ms. A copy exactly on a refresh waits for the
            // following one.
            next = mFactory->mFirstRefresh + ((now - mFactory->mFirstRefresh) / period + 1) * period;
        }
        // Outside the lock, so that the test can look at the factory meanwhile.
        std::this_thread::sleep_until(next);
    }

    bool copy(uint8_t *bgra, int x, int y, int width, int height)
    {
        std::lock_guard<std::mutex> lock(mFactory->mMutex);
        // Counted and noted before the checks, so that failed copies show up in copies() and
        // lastArea() too.
        ++mFactory->mCopies;
        mFactory->mLastArea = ScreenRect{x, y, width, height};
        const int copy = mFactory->mCopies;
        // With mFailAfter = 3, copies 1 to 3 may succeed and the fourth fails. An area reaching
        // outside the screen also fails, as after the screen shrinks; the buffer isn't written in
        // either case.
        if (mFactory->mFailing || (mFactory->mFailAfter > 0 && copy > mFactory->mFailAfter) || x < 0 || y < 0 ||
            x + width > mFactory->mSize.width || y + height > mFactory->mSize.height)
            return false;
        if (mFactory->mNoiseFrom > 0 && copy >= mFactory->mNoiseFrom) {
            // A different picture on every copy that no encoder can shrink much.
            uint32_t state = 0x9e3779b9u * uint32_t(copy);
            // Rows are packed without padding, so the buffer must hold 4 * width * height bytes.
            // The seed depends on the copy number alone, so a run can be repeated.
            for (size_t i = 0; i < size_t(width) * height; ++i) {
                state = state * 1664525u + 1013904223u;
                const uint32_t pixel = 0xff000000u | (state >> 8);
                std::memcpy(bgra + 4 * i, &pixel, 4);
            }
            return true;
        }
        const uint32_t color = mFactory->mColor;
        for (size_t i = 0; i < size_t(width) * height; ++i)
            std::memcpy(bgra + 4 * i, &color, 4);
        return true;
    }

    bool cursor(CursorImage &image) override
    {
        std::lock_guard<std::mutex> lock(mFactory->mMutex);
        // Without a cursor the caller's image stays as it was; mFailing plays no part here.
        if (!mFactory->mCursorPresent)
            return false;
        image = mFactory->mCursor;
        return true;
    }

private:
    FakeScreenCopyFactory *mFactory;
};

std::unique_ptr<ScreenCopy> FakeScreenCopyFactory::open(unsigned long)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Affects new readers; those already open go on working.
    if (mOpenFails)
        return nullptr;
    return std::make_unique<FakeScreenCopy>(this);
}

void FakeScreenCopyFactory::setSize(int width, int height)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSize = ScreenSize{width, height};
}

void FakeScreenCopyFactory::setColor(uint32_t bgra)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mColor = bgra;
}

void FakeScreenCopyFactory::setFailing(bool failing)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailing = failing;
}

void FakeScreenCopyFactory::setCursor(bool present, const CursorImage &image)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCursorPresent = present;
    mCursor = image;
}

void FakeScreenCopyFactory::setOpenFails(bool fails)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOpenFails = fails;
}

int FakeScreenCopyFactory::copies() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCopies;
}

void FakeScreenCopyFactory::setNoiseFrom(int copy)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mNoiseFrom = copy;
}

void FakeScreenCopyFactory::setFailAfter(int copies)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Compared with the total count, not counted from this call: set to 3 after ten copies, the
    // next one fails.
    mFailAfter = copies;
}

void FakeScreenCopyFactory::setRefreshMs(int ms)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The time of the first refresh is kept, so a new period is still measured from it.
    mRefreshMs = ms;
}

void FakeScreenCopyFactory::setStall(int copy, int ms)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A number already reached never stalls, because the count doesn't go back.
    mStallCopy = copy;
    mStallMs = ms;
}

uint32_t FakeScreenCopyFactory::stallEndedAt() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mStallEndedAt;
}

ScreenRect FakeScreenCopyFactory::lastArea() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastArea;
}

} // namespace platform
