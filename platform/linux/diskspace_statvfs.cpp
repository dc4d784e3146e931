/*
 * Reports the free and total bytes of the filesystem that holds a folder, taken from statvfs, or
 * -1 when that call fails.
 */
#include "platform/diskspace.h"

#include <QFile>

#include <sys/statvfs.h>

namespace {

class StatvfsDiskSpace : public platform::DiskSpace
{
public:
    qint64 freeBytes(const QString &folder) override
    {
        struct statvfs info = {};
        if (statvfs(QFile::encodeName(folder).constData(), &info) != 0)
            return -1;
        // f_bavail: what is left to an unprivileged writer, not the reserve.
        return qint64(info.f_bavail) * qint64(info.f_frsize);
    }
    qint64 sizeBytes(const QString &folder) override
    {
        struct statvfs info = {};
        if (statvfs(QFile::encodeName(folder).constData(), &info) != 0)
            return -1;
        // f_blocks counts units of f_frsize: 1000 blocks of 4096 give 4096000 bytes.
        return qint64(info.f_blocks) * qint64(info.f_frsize);
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::DiskSpace, StatvfsDiskSpace)
