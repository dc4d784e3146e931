// The call stack of a crashed thread and the names behind its addresses, for the
// crash report. Everything here is called inside a crash handler, which can afford
// only the names the loader knows; where each address comes from (its module file,
// the address in that file, the build id) is kept so that the next start can look
// it up in the debug information (platform/symbolizer.h).
#pragma once

#include "platform/crashtrap.h"
#include "platform/registry.h"

#include <cstddef>
#include <cstdint>

namespace platform {

// Where a code address comes from.
struct FrameOrigin
{
    char modulePath[1024];        // the module's file as it was loaded; empty when unknown
    std::uint64_t address = 0;    // the address as the file has it (the load bias taken off)
    unsigned char buildId[64];    // the module's GNU build id, as the running code had it
    int buildIdSize = 0;          // 0: the module has none
};

class StackWalker
{
public:
    virtual ~StackWalker() = default;
    // Must run once outside any crash so that the first walk loads nothing.
    virtual void prepare() = 0;
    // Code addresses, innermost (the crash address) first; returns how many were stored.
    virtual int walk(const CrashContext &context, std::uintptr_t *pcs, int max) = 0;
    // Each lookup writes a NUL-ended text cut to size - 1 bytes; false when unknown.
    virtual bool functionName(std::uintptr_t pc, char *out, std::size_t size) = 0;
    virtual bool moduleName(std::uintptr_t pc, char *out, std::size_t size) = 0;
    virtual bool fileAndLine(std::uintptr_t pc, char *file, std::size_t size, int *line) = 0;
    // False when no loaded module holds the address.
    virtual bool origin(std::uintptr_t pc, FrameOrigin *out) = 0;
};

inline StackWalker &stackWalker() { return Registry<StackWalker>::get(); }

} // namespace platform
