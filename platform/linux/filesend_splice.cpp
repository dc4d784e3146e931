/*
 * Moves file and memory contents to a connection with kernel calls that avoid copies through user
 * space. sendFile goes straight from file to connection, while fillPipe and emptyPipe pass memory
 * through a pipe made by openPipe. These moves run through retried, which repeats them after
 * EINTR, and resultOf, which turns the outcome into a Result and a count. A short count is still
 * ok, so the caller has to continue from what was moved.
 */
#include "platform/filesend.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

const char *toString(FileSend::Result result)
{
    switch (result) {
    case FileSend::Result::ok: return "ok";
    case FileSend::Result::full: return "full";
    case FileSend::Result::unsupported: return "unsupported";
    case FileSend::Result::error: return "error";
    }
    return "?";
}

namespace {

// A move's count or its failure as a result, EINTR already retried by the caller.
FileSend::Result resultOf(ssize_t n, size_t *moved)
{
    // 0 counts as ok too: readPipe gets it once the write end is closed and the pipe is empty.
    if (n >= 0) {
        *moved = size_t(n);
        return FileSend::Result::ok;
    }
    *moved = 0;
    // For readPipe the same errno means that the pipe is empty at the moment.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return FileSend::Result::full;
    if (errno == ENOSYS || errno == EINVAL)
        return FileSend::Result::unsupported;
    return FileSend::Result::error;
}

// Leaves errno as the last attempt set it, because resultOf reads it next.
template <class Call>
ssize_t retried(Call call)
{
    ssize_t n;
    while ((n = call()) < 0 && errno == EINTR) {
    }
    return n;
}

class SpliceFileSend : public FileSend
{
public:
    bool fileInfo(int file, FileInfo *info) override
    {
        struct stat st = {};
        if (::fstat(file, &st) != 0)
            return false;
        info->device = uint64_t(st.st_dev);
        info->inode = uint64_t(st.st_ino);
        info->size = int64_t(st.st_size);
        info->links = uint64_t(st.st_nlink);
        info->regular = S_ISREG(st.st_mode);
        return true;
    }

    ssize_t readAt(int file, void *buffer, size_t count, int64_t offset) override
    {
        return retried([&] { return ::pread(file, buffer, count, off_t(offset)); });
    }

    Result sendFile(int connection, int file, int64_t offset, size_t count, size_t *moved) override
    {
        // sendfile advances this local copy and leaves the file's own position alone. The caller
        // adds *moved to its offset for the next call.
        off_t at = off_t(offset);
        return resultOf(retried([&] { return ::sendfile(connection, file, &at, count); }), moved);
    }

    bool openPipe(int wantBytes, int *readEnd, int *writeEnd, int64_t *capacity) override
    {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            return false;
        ::fcntl(fds[1], F_SETPIPE_SZ, wantBytes); // a smaller pipe still works, only less at a time
        // The kernel rounds the wanted size up, so the real one is asked for: with 4096-byte
        // pages, 100000 becomes 131072.
        const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
        *readEnd = fds[0];
        *writeEnd = fds[1];
        *capacity = size > 0 ? size : 4096;
        return true;
    }

    void closePipe(int readEnd, int writeEnd) override
    {
        ::close(readEnd);
        ::close(writeEnd);
    }

    Result fillPipe(int writeEnd, const iovec *parts, int count, size_t *moved) override
    {
        // vmsplice can put references to the caller's pages into the pipe instead of copies, so
        // the memory must stay unchanged until its data has been consumed.
        return resultOf(retried([&] { return ::vmsplice(writeEnd, parts, size_t(count), SPLICE_F_NONBLOCK); }),
                        moved);
    }

    Result emptyPipe(int readEnd, int connection, size_t count, bool more, size_t *moved) override
    {
        // SPLICE_F_NONBLOCK concerns the pipe. Whether the connection blocks depends on its own
        // O_NONBLOCK flag.
        const unsigned flags = SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0);
        return resultOf(retried([&] { return ::splice(readEnd, nullptr, connection, nullptr, count, flags); }),
                        moved);
    }

    Result readPipe(int readEnd, void *buffer, size_t count, size_t *moved) override
    {
        return resultOf(retried([&] { return ::read(readEnd, buffer, count); }), moved);
    }

    const char *mapFile(int file, size_t size) override
    {
        // A size of 0 makes mmap fail and gives null. The mapping outlives closing the file, but
        // touching pages beyond the end of a file that has shrunk raises SIGBUS.
        void *address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
        return address == MAP_FAILED ? nullptr : static_cast<const char *>(address);
    }

    void unmapFile(const char *data, size_t size) override { ::munmap(const_cast<char *>(data), size); }

    // The copy shares its file position with the original, which readAt and sendFile do not use.
    int duplicate(int file) override { return ::fcntl(file, F_DUPFD_CLOEXEC, 0); }

    void closeFile(int file) override { ::close(file); }
};

} // namespace
} // namespace platform

PLATFORM_DEFAULT_BACKEND(platform::FileSend, platform::SpliceFileSend)
