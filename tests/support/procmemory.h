// The test process's own memory, as the kernel counts it: now, or at its peak since
// the last resetPeak().
#pragma once

#include <QByteArray>
#include <QFile>

namespace procmemory {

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
