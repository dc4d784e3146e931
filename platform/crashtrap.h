// Catches the fatal signals of the whole process (bad memory access, abort, illegal
// instruction, arithmetic fault, trap) and runs one handler for them on an
// alternate stack, so that a thread whose stack overflowed is still handled. The
// handler runs inside a signal handler and may call async-signal-safe functions
// only. When it returns, the trap ends the process as the signal would have.
#pragma once

#include "platform/registry.h"

#include <cstdint>

namespace platform {

// What the crashed thread looked like when the signal came.
struct CrashContext
{
    int signal = 0;
    int code = 0;                // the signal's si_code
    std::uintptr_t faultAddress = 0;
    std::uintptr_t pc = 0;       // instruction pointer
    std::uintptr_t sp = 0;       // stack pointer
    int threadId = 0;            // kernel thread id
    const void *machineContext = nullptr; // the thread's ucontext_t; nullptr when made by hand
};

using CrashCallback = void (*)(const CrashContext &context);

class CrashTrap
{
public:
    virtual ~CrashTrap() = default;
    // Installs the handler for the whole process and an alternate stack for the calling
    // thread; false when the system refused.
    virtual bool install(CrashCallback callback) = 0;
};

inline CrashTrap &crashTrap() { return Registry<CrashTrap>::get(); }

} // namespace platform
