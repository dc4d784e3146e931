// Fatal signals through sigaction with SA_ONSTACK. The handler runs once: a second
// thread that crashes meanwhile waits for the first to end the process, and a crash
// inside the handler itself ends the process at once. An alarm ends a handler that
// hangs.
#include "platform/crashtrap.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// Enough for the report and the dump; the crashed stack itself may be exhausted.
constexpr std::size_t kAltStackSize = 131072;
constexpr unsigned kWatchdogSeconds = 30;

// Static storage, so no allocation is needed in a crash. sigaltstack registers it for the thread
// that calls install.
alignas(16) char altStack[kAltStackSize];
std::atomic<platform::CrashCallback> callback{nullptr};
// 0 means that no crash is being handled. The first crashing thread stores its id, and it is never
// reset because the process ends afterwards.
std::atomic<int> handlingThread{0};

int currentThreadId()
{
    return int(syscall(SYS_gettid));
}

// Ends the process by the signal itself, so that the parent sees the true cause in the wait
// status. The default action has to be back and the signal unblocked first, since it is normally
// blocked while its handler runs.
[[noreturn]] void dieBy(int signal)
{
    struct sigaction standard;
    std::memset(&standard, 0, sizeof standard);
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signal, &standard, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    syscall(SYS_tgkill, getpid(), currentThreadId(), signal);
    // Reached only if the signal did not end the process. It follows the shell's convention:
    // SIGSEGV, 11, gives 139.
    _exit(128 + signal);
}

void onSignal(int signal, siginfo_t *info, void *machine)
{
    const int self = currentThreadId();
    int expected = 0;
    // A failed exchange writes the owner's id into expected, which tells a crash inside the
    // handler from one on another thread.
    if (!handlingThread.compare_exchange_strong(expected, self)) {
        if (expected == self)
            dieBy(signal);
        for (;;) {
            const timespec second{1, 0};
            nanosleep(&second, nullptr);
        }
    }
    // SIGALRM is not in the handler's mask, so it can still arrive while the callback runs.
    alarm(kWatchdogSeconds);

    platform::CrashContext context;
    context.signal = signal;
    context.code = info ? info->si_code : 0;
    context.faultAddress = info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    context.threadId = self;
    context.machineContext = machine;
#if defined(__x86_64__)
    // With SA_SIGINFO the third argument is a ucontext_t holding the interrupted code's registers,
    // so pc and sp point at the crash and not at this handler.
    const auto *uc = static_cast<const ucontext_t *>(machine);
    context.pc = std::uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
    context.sp = std::uintptr_t(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    const auto *uc = static_cast<const ucontext_t *>(machine);
    context.pc = std::uintptr_t(uc->uc_mcontext.pc);
    context.sp = std::uintptr_t(uc->uc_mcontext.sp);
#endif
    if (platform::CrashCallback handler = callback.load())
        handler(context);
    dieBy(signal);
}

class SignalCrashTrap : public platform::CrashTrap
{
public:
    bool install(platform::CrashCallback handler) override
    {
        // Stored before any signal is hooked, so a crash right after the first sigaction already
        // finds the callback.
        callback.store(handler);
        stack_t stack;
        std::memset(&stack, 0, sizeof stack);
        stack.ss_sp = altStack;
        stack.ss_size = sizeof altStack;
        if (sigaltstack(&stack, nullptr) != 0)
            return false;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = onSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        // Holds back the other fatal signals while the handler runs. A hardware fault whose signal
        // is blocked makes the kernel end the process.
        for (int signal : kSignals)
            sigaddset(&action.sa_mask, signal);
        bool ok = true;
        // The call stands before "&& ok", so one failure does not keep the remaining signals from
        // being hooked.
        for (int signal : kSignals)
            ok = sigaction(signal, &action, nullptr) == 0 && ok;
        return ok;
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::CrashTrap, SignalCrashTrap)
