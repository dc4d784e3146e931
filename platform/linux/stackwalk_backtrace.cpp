// Stack frames from glibc's backtrace, which unwinds through the signal frame into
// the crashed code; names from dladdr, which knows the dynamic symbols only (the
// program is linked with its symbols exported). Reading line tables is no work for
// a signal handler, so file and line stay unknown here: the origin of each frame
// (module, address in its file, build id read from the loaded image) lets the next
// start look them up.
#include "platform/stackwalk.h"

#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

namespace {

constexpr int kMaxRawFrames = 256;

// The loader names the main program by the path it was started with, or not at all.
char mainProgram[1024];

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
        const ssize_t length = readlink("/proc/self/exe", mainProgram, sizeof mainProgram - 1);
        mainProgram[length > 0 ? length : 0] = '\0';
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

    bool origin(std::uintptr_t pc, platform::FrameOrigin *out) override
    {
        Dl_info info;
        link_map *module = nullptr;
        if (dladdr1(reinterpret_cast<void *>(pc), &info, reinterpret_cast<void **>(&module), RTLD_DL_LINKMAP) == 0
            || !module)
            return false;
        copyText(module->l_name && module->l_name[0] ? module->l_name : mainProgram, out->modulePath,
                 sizeof out->modulePath);
        out->address = pc - module->l_addr;
        out->buildIdSize = buildId(info.dli_fbase, module->l_addr, out->buildId, int(sizeof out->buildId));
        return true;
    }

private:
    // The build id from the image in memory (its program headers and notes), which is
    // the code that ran even when the file has been replaced since.
    static int buildId(const void *image, ElfW(Addr) bias, unsigned char *out, int size)
    {
        const auto *header = static_cast<const ElfW(Ehdr) *>(image);
        if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0
            || header->e_phentsize != sizeof(ElfW(Phdr)))
            return 0;
        const auto *segments =
            reinterpret_cast<const ElfW(Phdr) *>(static_cast<const char *>(image) + header->e_phoff);
        for (int i = 0; i < header->e_phnum; ++i) {
            if (segments[i].p_type != PT_NOTE)
                continue;
            const char *at = reinterpret_cast<const char *>(bias + segments[i].p_vaddr);
            const char *end = at + segments[i].p_memsz;
            while (at < end && std::size_t(end - at) >= sizeof(ElfW(Nhdr))) {
                const auto *note = reinterpret_cast<const ElfW(Nhdr) *>(at);
                const char *name = at + sizeof *note;
                const char *desc = name + ((note->n_namesz + 3) & ~3u);
                const char *next = desc + ((note->n_descsz + 3) & ~3u);
                if (next > end || next < desc)
                    break;
                if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0
                    && note->n_descsz > 0 && int(note->n_descsz) <= size) {
                    std::memcpy(out, desc, note->n_descsz);
                    return int(note->n_descsz);
                }
                at = next;
            }
        }
        return 0;
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::StackWalker, BacktraceStackWalker)
