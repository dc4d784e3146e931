// Shared memory that cannot be had: every block fails to be made and joined, as
// when the system's limits are reached. Servers get names of their own, so that
// only programs using this fake meet.
#pragma once

#include "platform/sharedmemory.h"

namespace platform {

class FakeSharedMemory : public SharedMemory
{
public:
    std::unique_ptr<SharedSegment> segment(const QString &key) override;
    QString userScopedName(const QString &key) override { return key + QStringLiteral("-unusable"); }
};

} // namespace platform
