// A stand-in for the file-moving calls that passes each through to the backend
// in place when it was made, except where a test tells one kind of call to
// fail after so many passes, or wants to act (shrink the file) just before one.
// Install with platform::ScopedBackend; used from one thread at a time.
#pragma once

#include "platform/filesend.h"

#include <functional>

namespace platform {

class FakeFileSend : public FileSend
{
public:
    enum class Call { sendFile, readAt, openPipe, fillPipe, emptyPipe, mapFile };
    // A call of one kind passes passes times, then fails every time with as.
    struct Failure
    {
        int passes = -1; // -1: never fails
        Result as = Result::unsupported;
        int calls = 0;     // calls made, failed ones too
        int failures = 0;  // calls failed
    };

    FakeFileSend();
    Failure &failure(Call call) { return m_failures[int(call)]; }
    // Called before each call of that kind with its number (from 1) among them.
    void before(Call call, std::function<void(int)> action) { m_before[int(call)] = std::move(action); }

    bool fileInfo(int file, FileInfo *info) override { return m_real.fileInfo(file, info); }
    ssize_t readAt(int file, void *buffer, size_t count, int64_t offset) override;
    Result sendFile(int connection, int file, int64_t offset, size_t count, size_t *moved) override;
    bool openPipe(int wantBytes, int *readEnd, int *writeEnd, int64_t *capacity) override;
    void closePipe(int readEnd, int writeEnd) override { m_real.closePipe(readEnd, writeEnd); }
    Result fillPipe(int writeEnd, const iovec *parts, int count, size_t *moved) override;
    Result emptyPipe(int readEnd, int connection, size_t count, bool more, size_t *moved) override;
    Result readPipe(int readEnd, void *buffer, size_t count, size_t *moved) override
    {
        return m_real.readPipe(readEnd, buffer, count, moved);
    }
    const char *mapFile(int file, size_t size) override;
    void unmapFile(const char *data, size_t size) override { m_real.unmapFile(data, size); }
    int duplicate(int file) override { return m_real.duplicate(file); }
    void closeFile(int file) override { m_real.closeFile(file); }

private:
    // Counts the call, runs its action; true when it is to fail.
    bool fails(Call call);

    FileSend &m_real;
    Failure m_failures[6];
    std::function<void(int)> m_before[6];
};

} // namespace platform
