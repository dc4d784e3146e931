// A minidump of the crashed thread from what the process can see of itself: its
// registers from the signal's machine context, its stack from its own memory, the
// modules and memory map from /proc/self/maps. The other threads' registers could
// only be read from another process (ptrace), so the dump holds the crashed thread
// alone. Linux dumps carry the signal number as exception code, the si_code as flags
// and the faulting address, the platform id 0x8201 and the raw /proc/self/maps and
// /proc/self/status as Linux streams, as debuggers expect of Linux minidumps.
//
// Async-signal-safe: static buffers, plain system calls, no allocation.
#include "platform/minidump.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// Stream types.
constexpr std::uint32_t kThreadListStream = 3;
constexpr std::uint32_t kModuleListStream = 4;
constexpr std::uint32_t kMemoryListStream = 5;
constexpr std::uint32_t kExceptionStream = 6;
constexpr std::uint32_t kSystemInfoStream = 7;
constexpr std::uint32_t kMiscInfoStream = 15;
constexpr std::uint32_t kLinuxProcStatus = 0x47670005;
constexpr std::uint32_t kLinuxMaps = 0x47670009;

// Stored little-endian, the bytes in the file are 4D 44 4D 50, which read as the text.
constexpr std::uint32_t kSignature = 0x504D444D; // "MDMP"
constexpr std::uint32_t kVersion = 0xA793;
constexpr std::uint16_t kArchAmd64 = 9;
constexpr std::uint32_t kPlatformLinux = 0x8201;

// Each flag joins the architecture bit with one register group. fillContext sets only the groups
// it filled, so a debugger does not take zeros for register values.
constexpr std::uint32_t kContextAmd64 = 0x00100000;
constexpr std::uint32_t kContextControl = kContextAmd64 | 0x1;
constexpr std::uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr std::uint32_t kContextSegments = kContextAmd64 | 0x4;
constexpr std::uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;
// Size of the whole AMD64 context record. fillContext writes up to offset 0x300 at most and leaves
// the rest zero.
constexpr std::size_t kContextSize = 1232;

// Sizes the directory in write and must equal the number of addStream calls there; one call more
// would write past the array.
constexpr int kStreams = 8;
// Below the stack pointer lies the red zone that leaf functions use.
constexpr std::uintptr_t kRedZone = 128;
constexpr std::uintptr_t kMaxStack = 512 * 1024;
constexpr int kMaxModules = 512;

// Filled at the start of write and needed until its end: the modules point into this text and it
// is also appended raw. These buffers are shared, so only one write may run at a time.
char mapsText[512 * 1024];
std::size_t mapsLength = 0;
char statusText[16 * 1024];
std::size_t statusLength = 0;

// One mapped file, spanning from its first mapping to the highest end seen. The path is a slice of
// mapsText, so its length must be passed along with it.
struct Module
{
    std::uintptr_t base;
    std::uintptr_t end;
    const char *path; // into mapsText, NUL-ended after parsing a copy
    std::size_t pathLength;
};
Module modules[kMaxModules];
int moduleCount = 0;

// Where a piece lies in the dump: byte count and offset from the start of the file. Both zero
// stands for a piece that was not written.
struct Location
{
    std::uint32_t size = 0;
    std::uint32_t rva = 0;
};

// Appends to the dump file and remembers where each piece went.
class DumpFile
{
public:
    // Positions count from zero while the writes go to the descriptor's current offset, so the
    // descriptor must stand at the start of the file for the recorded offsets to hold.
    explicit DumpFile(int fd) : m_fd(fd) {}

    std::uint32_t position() const { return m_position; }
    bool ok() const { return m_ok; }

    // Loops because a write may take only part of the data. The returned size is the requested one
    // even after a failure; ok() tells whether the bytes really arrived.
    Location append(const void *data, std::size_t size)
    {
        Location where{std::uint32_t(size), m_position};
        const char *bytes = static_cast<const char *>(data);
        std::size_t left = size;
        while (left > 0) {
            // The system call itself, not the library's write: the stack copy includes memory a
            // sanitizer's write wrapper would refuse to read (its guard zones around locals).
            const ssize_t written = ::syscall(SYS_write, m_fd, bytes, left);
            if (written < 0 && errno == EINTR)
                continue;
            // The kernel may write the readable part first and report the bad address on the next
            // call, so only what is left becomes zeros. The piece keeps its full size and later
            // offsets stay right. The test against m_zeros stops append and appendZeros from
            // calling each other without end.
            if (written < 0 && errno == EFAULT && bytes != m_zeros) {
                // Memory that cannot be read goes into the dump as zeros.
                appendZeros(left);
                break;
            }
            // A write that returns zero counts as failure too, otherwise the loop could spin
            // forever.
            if (written <= 0) {
                m_ok = false;
                break;
            }
            bytes += written;
            left -= std::size_t(written);
            m_position += std::uint32_t(written);
        }
        return where;
    }

    void appendZeros(std::size_t size)
    {
        while (size > 0) {
            const std::size_t piece = size < sizeof m_zeros ? size : sizeof m_zeros;
            append(m_zeros, piece);
            size -= piece;
            if (!m_ok)
                return;
        }
    }

    void align(std::size_t to)
    {
        // The outer remainder makes the padding zero when the position is already aligned. At
        // position 33 with a boundary of 16 it is 15, which leads to 48.
        const std::size_t pad = (to - m_position % to) % to;
        appendZeros(pad);
    }

    // Patches bytes already written. pwrite leaves the file offset alone, so m_position does not
    // change and appending could go on.
    bool writeAt(std::uint32_t offset, const void *data, std::size_t size)
    {
        const ssize_t written = ::pwrite(m_fd, data, size, off_t(offset));
        if (written != ssize_t(size))
            m_ok = false;
        return m_ok;
    }

private:
    int m_fd;
    std::uint32_t m_position = 0;
    bool m_ok = true;
    char m_zeros[256] = {};
};

// Copies bytes instead of storing through a cast pointer, because some fields are unaligned, such
// as the 64-bit stack address at offset 4 of the memory list. Callers name T to fix the field's
// width.
template <class T>
void put(char *buffer, std::size_t offset, T value)
{
    std::memcpy(buffer + offset, &value, sizeof value);
}

// Reads until end of file, since procfs hands out its text in pieces and does not tell the size
// beforehand. Returns 0 if the file cannot be opened, cuts the text at the buffer size and adds no
// NUL.
std::size_t readWhole(const char *path, char *buffer, std::size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::size_t length = 0;
    while (length < size) {
        const ssize_t got = ::read(fd, buffer + length, size - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += std::size_t(got);
    }
    ::close(fd);
    return length;
}

// Stops at the first character that is not a lower-case hex digit and leaves the cursor on it.
// From "7f3a-" it returns 0x7f3a with the cursor at the dash.
std::uintptr_t parseHex(const char *&cursor, const char *end)
{
    std::uintptr_t value = 0;
    while (cursor < end) {
        const char c = *cursor;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            break;
        value = value * 16 + std::uintptr_t(digit);
        ++cursor;
    }
    return value;
}

// Passes the rest of the current field and the whole run of blanks after it, which also covers the
// padding before the path. It never goes beyond end.
void skipField(const char *&cursor, const char *end)
{
    while (cursor < end && *cursor != ' ')
        ++cursor;
    while (cursor < end && *cursor == ' ')
        ++cursor;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
struct MapLine
{
    std::uintptr_t start, end, offset;
    const char *path;
    std::size_t pathLength;
};

// Visits the lines in file order, which is ascending by address. The paths handed out point into
// mapsText and stay valid until it is read again.
template <class Visit>
void forEachMapLine(Visit visit)
{
    const char *cursor = mapsText;
    const char *const stop = mapsText + mapsLength;
    while (cursor < stop) {
        // Text cut off at the buffer size may lack the last newline; the rest is then parsed as a
        // line.
        const char *lineEnd = static_cast<const char *>(std::memchr(cursor, '\n', std::size_t(stop - cursor)));
        if (!lineEnd)
            lineEnd = stop;
        MapLine line{};
        const char *p = cursor;
        line.start = parseHex(p, lineEnd);
        if (p < lineEnd && *p == '-')
            ++p;
        line.end = parseHex(p, lineEnd);
        // The cursor stands on the blank after the end address, so this call skips only that
        // blank.
        skipField(p, lineEnd); // to perms
        skipField(p, lineEnd); // to offset
        line.offset = parseHex(p, lineEnd);
        skipField(p, lineEnd); // to dev
        skipField(p, lineEnd); // to inode
        skipField(p, lineEnd); // to path
        line.path = p;
        // The path is the rest of the line, so it may contain blanks. Lines without a path get
        // length 0.
        line.pathLength = std::size_t(lineEnd - p);
        visit(line);
        cursor = lineEnd + 1;
    }
}

void collectModules()
{
    moduleCount = 0;
    // A library shows up as several lines, one per segment. Lines at 0x1000-0x2000 with offset 0
    // and 0x2000-0x5000 with the same path become one module from 0x1000 to 0x5000. Lines without
    // a file path are passed over and do not end the module before them.
    forEachMapLine([](const MapLine &line) {
        if (line.pathLength == 0 || line.path[0] != '/')
            return;
        Module *last = moduleCount > 0 ? &modules[moduleCount - 1] : nullptr;
        if (last && last->pathLength == line.pathLength && std::memcmp(last->path, line.path, line.pathLength) == 0
            && line.start >= last->base) {
            if (line.end > last->end)
                last->end = line.end;
            return;
        }
        // A new module starts only at file offset 0, where the image's header is mapped. Once the
        // table is full, further modules are left out.
        if (line.offset != 0 || moduleCount == kMaxModules)
            return;
        modules[moduleCount++] = Module{line.start, line.end, line.path, line.pathLength};
    });
}

// The stack memory worth keeping: from just below the stack pointer up to the end of
// its mapping, at most kMaxStack.
bool stackRange(std::uintptr_t sp, std::uintptr_t *start, std::uintptr_t *end)
{
    bool found = false;
    forEachMapLine([&](const MapLine &line) {
        // Mappings do not overlap, so the first match is the only one. If the stack pointer lies
        // in no mapping, the function returns false and leaves the outputs alone.
        if (found || sp < line.start || sp >= line.end)
            return;
        found = true;
        *start = sp - kRedZone < line.start ? line.start : sp - kRedZone;
        *end = line.end - *start > kMaxStack ? *start + kMaxStack : line.end;
    });
    return found;
}

// MINIDUMP_STRING: byte length, UTF-16 text, a NUL character that the length leaves out.
Location appendString(DumpFile &file, const char *text, std::size_t length)
{
    file.align(4);
    static std::uint16_t units[4096 + 1];
    std::size_t count = 0;
    // The margin leaves room for a surrogate pair and the closing NUL; longer text is cut off.
    for (std::size_t i = 0; i < length && count + 2 < 4096;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t code = c;
        std::size_t extra = 0;
        // The lead byte tells how many continuation bytes follow, each adding six bits. For C3 A9,
        // 0xC3 gives 3 and one extra byte, and 3 * 64 + 0x29 is 0xE9. A continuation byte without
        // a lead becomes the replacement character U+FFFD.
        if (c >= 0xF0) { code = c & 0x07; extra = 3; }
        else if (c >= 0xE0) { code = c & 0x0F; extra = 2; }
        else if (c >= 0xC0) { code = c & 0x1F; extra = 1; }
        else if (c >= 0x80) { code = 0xFFFD; }
        ++i;
        for (std::size_t k = 0; k < extra && i < length; ++k, ++i)
            code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600 and becomes D83D DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            units[count++] = std::uint16_t(0xD800 + (code >> 10));
            units[count++] = std::uint16_t(0xDC00 + (code & 0x3FF));
        } else {
            units[count++] = std::uint16_t(code);
        }
    }
    units[count] = 0;
    const std::uint32_t bytes = std::uint32_t(count * 2);
    // The location starts at the length field, which is what records refer to. For "5.4" the
    // length is 6, although 8 bytes of text follow with the NUL.
    Location where = file.append(&bytes, 4);
    file.append(units, (count + 1) * 2);
    where.size = 4 + bytes;
    return where;
}

// Lays the registers out at the fixed offsets of the AMD64 context record, starting from all
// zeros.
void fillContext(char *context, const platform::CrashContext &crash)
{
    std::memset(context, 0, kContextSize);
#if defined(__x86_64__)
    // Without a machine context only the stack and instruction pointers are known, so only the
    // control group is declared.
    if (!crash.machineContext) {
        put<std::uint32_t>(context, 0x30, kContextControl);
        put<std::uint64_t>(context, 0x98, crash.sp);
        put<std::uint64_t>(context, 0xF8, crash.pc);
        return;
    }
    const auto *uc = static_cast<const ucontext_t *>(crash.machineContext);
    const greg_t *g = uc->uc_mcontext.gregs;
    std::uint32_t flags = kContextControl | kContextInteger | kContextSegments;
    // The kernel packs four 16-bit selectors into this one value, from the low end cs, gs, fs, ss;
    // the dump stores fs before gs.
    const std::uint64_t csgsfs = std::uint64_t(g[REG_CSGSFS]);
    put<std::uint16_t>(context, 0x38, std::uint16_t(csgsfs & 0xFFFF));         // cs
    put<std::uint16_t>(context, 0x3E, std::uint16_t((csgsfs >> 32) & 0xFFFF)); // fs
    put<std::uint16_t>(context, 0x40, std::uint16_t((csgsfs >> 16) & 0xFFFF)); // gs
    put<std::uint16_t>(context, 0x42, std::uint16_t((csgsfs >> 48) & 0xFFFF)); // ss
    put<std::uint32_t>(context, 0x44, std::uint32_t(g[REG_EFL]));
    // The order is that of the dump's slots, eight bytes each from 0x78. Index 4, rsp, lands at
    // 0x98 and index 16, rip, at 0xF8, the same places as in the short form above.
    const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
    for (int i = 0; i < int(sizeof order / sizeof order[0]); ++i)
        put<std::uint64_t>(context, 0x78 + std::size_t(i) * 8, std::uint64_t(g[order[i]]));
    // The pointer may be null, and then the floating-point group stays undeclared.
    if (uc->uc_mcontext.fpregs) {
        // The kernel's FXSAVE image is the layout the dump keeps at offset 0x100.
        std::memcpy(context + 0x100, uc->uc_mcontext.fpregs, 512);
        // The record holds mxcsr a second time outside the FXSAVE image.
        put<std::uint32_t>(context, 0x34, uc->uc_mcontext.fpregs->mxcsr);
        flags |= kContextFloatingPoint;
    }
    put<std::uint32_t>(context, 0x30, flags);
#else
    (void)crash;
#endif
}

class ProcfsMiniDumpWriter : public platform::MiniDumpWriter
{
public:
    // Writes an empty header and directory, appends the pieces while noting their locations, and
    // fills in both at the end. Returns false if a write failed; a stack that could not be found
    // does not count as failure.
    bool write(int fd, const platform::CrashContext &crash) override
    {
#if !defined(__x86_64__)
        (void)fd;
        (void)crash;
        return false; // only the x86-64 register layout is written
#else
        // Both modules and stack range come from this one snapshot. If it cannot be read, the
        // length is 0 and the dump goes on without either.
        mapsLength = readWhole("/proc/self/maps", mapsText, sizeof mapsText);
        statusLength = readWhole("/proc/self/status", statusText, sizeof statusText);
        collectModules();

        DumpFile file(fd);
        char header[32] = {};
        file.append(header, sizeof header);
        char directory[kStreams * 12] = {};
        const std::uint32_t directoryRva = file.position();
        file.append(directory, sizeof directory);
        int stream = 0;
        // Fills the next 12-byte directory entry in memory: type, size, offset. The file's copy
        // stays zero until the end.
        auto addStream = [&](std::uint32_t type, Location where) {
            put<std::uint32_t>(directory, std::size_t(stream) * 12, type);
            put<std::uint32_t>(directory, std::size_t(stream) * 12 + 4, where.size);
            put<std::uint32_t>(directory, std::size_t(stream) * 12 + 8, where.rva);
            ++stream;
        };

        // The thread's context and stack first, so the thread and exception records can point at them.
        file.align(16);
        static char context[kContextSize];
        fillContext(context, crash);
        const Location contextAt = file.append(context, sizeof context);

        std::uintptr_t stackStart = 0, stackEnd = 0;
        Location stackAt;
        // Otherwise stackAt stays zero, and the thread and memory records below then describe an
        // empty stack.
        if (stackRange(crash.sp, &stackStart, &stackEnd)) {
            file.align(16);
            stackAt = file.append(reinterpret_cast<const void *>(stackStart), stackEnd - stackStart);
        }

        // System information.
        utsname system;
        // If uname fails, the release stays an empty string and the version numbers stay 0.
        std::memset(&system, 0, sizeof system);
        uname(&system);
        // Written before the info record, which has to hold its offset.
        const Location versionText = appendString(file, system.release, std::strlen(system.release));
        {
            char info[56] = {};
            put<std::uint16_t>(info, 0, kArchAmd64);
            const long processors = sysconf(_SC_NPROCESSORS_ONLN);
            // The field is one byte, so an unknown count or one above 255 is stored as 1.
            put<std::uint8_t>(info, 6, std::uint8_t(processors > 0 && processors < 256 ? processors : 1));
            put<std::uint8_t>(info, 7, 1); // a workstation
            unsigned major = 0, minor = 0, build = 0;
            const char *p = system.release;
            unsigned *parts[] = {&major, &minor, &build};
            // Takes up to three numbers parted by dots: "5.15.0-91-generic" gives 5, 15 and 0 and
            // stops at the dash.
            for (unsigned *part : parts) {
                while (*p >= '0' && *p <= '9')
                    *part = *part * 10 + unsigned(*p++ - '0');
                if (*p == '.')
                    ++p;
                else
                    break;
            }
            put<std::uint32_t>(info, 8, major);
            put<std::uint32_t>(info, 12, minor);
            put<std::uint32_t>(info, 16, build);
            put<std::uint32_t>(info, 20, kPlatformLinux);
            put<std::uint32_t>(info, 24, versionText.rva);
            file.align(4);
            addStream(kSystemInfoStream, file.append(info, sizeof info));
        }

        // The crashed thread.
        {
            // A count of one, then a 48-byte thread record. The stack's address, size and offset
            // stand at 24 to 39 within the record, the context's location at 40.
            char list[4 + 48] = {};
            put<std::uint32_t>(list, 0, 1);
            put<std::uint32_t>(list, 4, std::uint32_t(crash.threadId));
            put<std::uint64_t>(list, 4 + 24, std::uint64_t(stackStart));
            put<std::uint32_t>(list, 4 + 32, stackAt.size);
            put<std::uint32_t>(list, 4 + 36, stackAt.rva);
            put<std::uint32_t>(list, 4 + 40, contextAt.size);
            put<std::uint32_t>(list, 4 + 44, contextAt.rva);
            file.align(4);
            addStream(kThreadListStream, file.append(list, sizeof list));
        }

        // The exception.
        {
            // The exception record proper begins at offset 8, after the thread id and padding. The
            // location at 160 names the same context as the thread record.
            char exception[168] = {};
            put<std::uint32_t>(exception, 0, std::uint32_t(crash.threadId));
            put<std::uint32_t>(exception, 8, std::uint32_t(crash.signal));
            put<std::uint32_t>(exception, 12, std::uint32_t(crash.code));
            put<std::uint64_t>(exception, 24, std::uint64_t(crash.faultAddress));
            put<std::uint32_t>(exception, 160, contextAt.size);
            put<std::uint32_t>(exception, 164, contextAt.rva);
            file.align(4);
            addStream(kExceptionStream, file.append(exception, sizeof exception));
        }

        // The memory of the stack.
        {
            char list[4 + 16] = {};
            // With no stack the list is just its count of 0, and the append below writes 4 bytes
            // instead of 20.
            const std::uint32_t count = stackAt.size ? 1 : 0;
            put<std::uint32_t>(list, 0, count);
            put<std::uint64_t>(list, 4, std::uint64_t(stackStart));
            put<std::uint32_t>(list, 12, stackAt.size);
            put<std::uint32_t>(list, 16, stackAt.rva);
            file.align(4);
            addStream(kMemoryListStream, file.append(list, 4 + 16 * count));
        }

        // The modules: names first, then the list that points at them.
        {
            // The names need a pass of their own because the list's entries must follow each other
            // without gaps.
            static std::uint32_t nameRva[kMaxModules];
            for (int i = 0; i < moduleCount; ++i)
                nameRva[i] = appendString(file, modules[i].path, modules[i].pathLength).rva;
            file.align(4);
            const std::uint32_t count = std::uint32_t(moduleCount);
            const Location listAt = file.append(&count, 4);
            for (int i = 0; i < moduleCount; ++i) {
                char module[108] = {};
                put<std::uint64_t>(module, 0, std::uint64_t(modules[i].base));
                put<std::uint32_t>(module, 8, std::uint32_t(modules[i].end - modules[i].base));
                put<std::uint32_t>(module, 20, nameRva[i]);
                file.append(module, sizeof module);
            }
            // The list went out in several appends, so its size is worked out here: two modules
            // give 4 + 2 * 108 = 220 bytes.
            addStream(kModuleListStream, Location{4 + 108 * count, listAt.rva});
        }

        // The process id.
        {
            char misc[24] = {};
            put<std::uint32_t>(misc, 0, sizeof misc);
            // Marks the process id as the field that is filled in.
            put<std::uint32_t>(misc, 4, 1);
            put<std::uint32_t>(misc, 8, std::uint32_t(getpid()));
            addStream(kMiscInfoStream, file.append(misc, sizeof misc));
        }

        addStream(kLinuxMaps, file.append(mapsText, mapsLength));
        addStream(kLinuxProcStatus, file.append(statusText, statusLength));

        put<std::uint32_t>(header, 0, kSignature);
        put<std::uint32_t>(header, 4, kVersion);
        put<std::uint32_t>(header, 8, std::uint32_t(stream));
        put<std::uint32_t>(header, 12, directoryRva);
        put<std::uint32_t>(header, 20, std::uint32_t(time(nullptr)));
        // Only now are all locations known. Until the header is written the file starts with
        // zeros, so a dump cut short carries no signature.
        file.writeAt(directoryRva, directory, sizeof directory);
        file.writeAt(0, header, sizeof header);
        return file.ok();
#endif
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::MiniDumpWriter, ProcfsMiniDumpWriter)
