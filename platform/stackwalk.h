// The call stack of a crashed thread and the names behind its addresses, for the
// crash report. Everything here is called inside a crash handler.
#pragma once

#include "platform/crashtrap.h"
#include "platform/registry.h"

#include <cstddef>
#include <cstdint>

namespace platform {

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
};

inline StackWalker &stackWalker() { return Registry<StackWalker>::get(); }

} // namespace platform
