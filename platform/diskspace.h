// How much room the file system holding a folder has left, for writers that must
// stop before they fill it.
#pragma once

#include "platform/registry.h"

#include <QString>

namespace platform {

class DiskSpace
{
public:
    virtual ~DiskSpace() = default;
    // Bytes this user may still write on the file system that holds folder;
    // -1 when that cannot be told.
    virtual qint64 freeBytes(const QString &folder) = 0;
    // The whole size of that file system; -1 when that cannot be told.
    virtual qint64 sizeBytes(const QString &folder) = 0;
};

inline DiskSpace &diskSpace() { return Registry<DiskSpace>::get(); }

} // namespace platform
