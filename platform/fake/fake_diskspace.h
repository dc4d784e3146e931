// A small disk: its capacity is set, and what the files in the asked folder
// hold is taken from it, so a writer sees the room shrink as it writes.
#pragma once

#include "platform/diskspace.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>

namespace platform {

class FakeDiskSpace : public DiskSpace
{
public:
    qint64 freeBytes(const QString &folder) override
    {
        qint64 used = 0;
        for (const QFileInfo &file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
            used += file.size();
        return capacity.load() - used;
    }
    qint64 sizeBytes(const QString &) override { return capacity.load(); }

    std::atomic<qint64> capacity{qint64(1) << 40};
};

} // namespace platform
