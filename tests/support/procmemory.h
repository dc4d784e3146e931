// The test process's own memory, as the kernel counts it: now, or at its peak since
// the last resetPeak(); and what its allocations hold now, as the allocator counts it.
#pragma once

#include <QByteArray>
#include <QFile>

#if defined(__SANITIZE_ADDRESS__)
#define PROCMEMORY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PROCMEMORY_SANITIZED 1
#endif
#endif

#ifdef PROCMEMORY_SANITIZED
#include <cstddef>
// The sanitizer runtime's own count (declared in clang's sanitizer/allocator_interface.h,
// which GCC does not ship).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace procmemory {

// What the program's allocations hold now, in KiB: only blocks still in use, so neither
// what the allocator keeps for reuse nor (in a sanitized build) the freed blocks it holds
// back in quarantine count, however busy the machine has made it. The kernel's socket
// buffers are not the program's and do not count either.
inline qint64 heldKiB()
{
#ifdef PROCMEMORY_SANITIZED
    return qint64(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    const struct mallinfo2 info = mallinfo2(); // every arena, the mapped blocks apart
    return qint64((info.uordblks + info.hblkhd) / 1024);
#endif
}

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in MiB; -1 when unreadable.
inline qint64 mib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLongLong() / 1024;
    return -1;
}

// Starts the peak ("VmHWM:") afresh from the current resident size.
inline bool resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

} // namespace procmemory
