/*
 * Hands out segments whose operations all fail, which sends callers down their path for missing
 * shared memory.
 */
#include "platform/fake/fake_sharedmemory.h"

namespace platform {

namespace {

class UnusableSegment : public SharedSegment
{
public:
    Result create(int) override { return Result::error; }
    Result attach() override { return Result::error; }
    bool lock() override { return false; }
    bool unlock() override { return false; }
    void *data() override { return nullptr; }
    int size() const override { return 0; }
};

} // namespace

std::unique_ptr<SharedSegment> FakeSharedMemory::segment(const QString &)
{
    // The caller gets an object, never null; the failure shows only when the segment is used.
    return std::make_unique<UnusableSegment>();
}

} // namespace platform
