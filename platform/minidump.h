// Writes a minidump (the published minidump file format) of the running process
// from inside a crash handler: the system, the crashed thread with its registers and
// stack, the exception, the loaded modules and the memory map.
#pragma once

#include "platform/crashtrap.h"
#include "platform/registry.h"

namespace platform {

class MiniDumpWriter
{
public:
    virtual ~MiniDumpWriter() = default;
    // Writes to an open file; async-signal-safe. False when the dump is incomplete.
    virtual bool write(int fd, const CrashContext &context) = 0;
};

inline MiniDumpWriter &miniDumpWriter() { return Registry<MiniDumpWriter>::get(); }

} // namespace platform
