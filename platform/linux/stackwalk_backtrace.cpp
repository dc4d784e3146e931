// Stack frames from glibc's backtrace, which unwinds through the signal frame into
// the crashed code; names from dladdr, which knows the dynamic symbols only (the
// program is linked with its symbols exported). There is no line table reader, so
// file and line stay unknown.
#include "platform/stackwalk.h"

#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>

namespace {

constexpr int kMaxRawFrames = 256;

void copyText(const char *text, char *out, std::size_t size)
{
    if (size == 0)
        return;
    std::size_t length = std::strlen(text);
    if (length > size - 1)
        length = size - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

class BacktraceStackWalker : public platform::StackWalker
{
public:
    void prepare() override
    {
        // The first call loads the unwinder, which allocates; later calls do not.
        void *frames[4];
        backtrace(frames, 4);
        Dl_info info;
        dladdr(reinterpret_cast<void *>(&copyText), &info);
    }

    int walk(const platform::CrashContext &context, std::uintptr_t *pcs, int max) override
    {
        static void *raw[kMaxRawFrames];
        const int count = backtrace(raw, kMaxRawFrames);
        // The handler's own frames come first; the crashed code starts at the signal's pc.
        int first = -1;
        for (int i = 0; i < count && first < 0; ++i)
            if (reinterpret_cast<std::uintptr_t>(raw[i]) == context.pc)
                first = i;
        int stored = 0;
        if (first < 0) {
            if (max > 0 && context.pc)
                pcs[stored++] = context.pc;
            return stored;
        }
        for (int i = first; i < count && stored < max; ++i)
            pcs[stored++] = reinterpret_cast<std::uintptr_t>(raw[i]);
        return stored;
    }

    bool functionName(std::uintptr_t pc, char *out, std::size_t size) override
    {
        Dl_info info;
        if (dladdr(reinterpret_cast<void *>(pc), &info) == 0 || !info.dli_sname)
            return false;
        copyText(info.dli_sname, out, size);
        return true;
    }

    bool moduleName(std::uintptr_t pc, char *out, std::size_t size) override
    {
        Dl_info info;
        if (dladdr(reinterpret_cast<void *>(pc), &info) == 0 || !info.dli_fname || !*info.dli_fname)
            return false;
        const char *slash = std::strrchr(info.dli_fname, '/');
        copyText(slash ? slash + 1 : info.dli_fname, out, size);
        return true;
    }

    bool fileAndLine(std::uintptr_t, char *, std::size_t, int *) override { return false; }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::StackWalker, BacktraceStackWalker)
