// The system calls that move a served file's bytes to a connection without
// copying them through the process: sendfile, a pipe filled from mapped pages
// (vmsplice) and emptied into the connection (splice), and the mappings and
// file facts those need. Each move says whether it went, found no room, or
// cannot go that way at all, so that the caller can take another way without
// losing a byte.
#pragma once

#include "platform/registry.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct iovec;

namespace platform {

class FileSend
{
public:
    // ok: *moved bytes went (from sendFile, 0 means the file ended there);
    // full: nothing can go now, room comes later; unsupported: this file,
    // pipe or connection cannot be moved this way (ENOSYS, EINVAL); error:
    // anything else (for a connection, it is gone).
    enum class Result { ok, full, unsupported, error };

    struct FileInfo
    {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = 0;
        uint64_t links = 0; // 0 once the file was removed or replaced by a rename
        bool regular = false;
    };

    virtual ~FileSend() = default;
    virtual bool fileInfo(int file, FileInfo *info) = 0;
    // One read at that offset: the bytes read (short only at the file's end), -1 on an error.
    virtual ssize_t readAt(int file, void *buffer, size_t count, int64_t offset) = 0;
    virtual Result sendFile(int connection, int file, int64_t offset, size_t count, size_t *moved) = 0;

    // A non-blocking pipe of about wantBytes: false when none can be made.
    virtual bool openPipe(int wantBytes, int *readEnd, int *writeEnd, int64_t *capacity) = 0;
    virtual void closePipe(int readEnd, int writeEnd) = 0;
    // Puts the pages of parts into the pipe by reference (the memory must not change while there).
    virtual Result fillPipe(int writeEnd, const iovec *parts, int count, size_t *moved) = 0;
    // Moves up to count bytes from the pipe to the connection; more: further bytes follow at once.
    virtual Result emptyPipe(int readEnd, int connection, size_t count, bool more, size_t *moved) = 0;
    // Takes up to count bytes out of the pipe into buffer.
    virtual Result readPipe(int readEnd, void *buffer, size_t count, size_t *moved) = 0;

    // A whole file mapped for reading, or nullptr.
    virtual const char *mapFile(int file, size_t size) = 0;
    virtual void unmapFile(const char *data, size_t size) = 0;
    // A second descriptor of an open file (-1 on failure), and its closing.
    virtual int duplicate(int file) = 0;
    virtual void closeFile(int file) = 0;
};

const char *toString(FileSend::Result result);

inline FileSend &fileSend() { return Registry<FileSend>::get(); }

} // namespace platform
