/*
 * Each overridden call first asks fails(), which counts it and decides whether to answer with the
 * scripted failure or forward the arguments to the wrapped backend. A failing call never reaches
 * that backend, so no bytes move and no pipe or mapping is made.
 */
#include "platform/fake/fake_filesend.h"

#include <cerrno>

namespace platform {

FakeFileSend::FakeFileSend() : m_real(fileSend()) {}

bool FakeFileSend::fails(Call call)
{
    // Held by reference, so an action that changes this kind's Failure through failure() already
    // affects the current call.
    Failure &f = m_failures[int(call)];
    ++f.calls;
    if (m_before[int(call)])
        m_before[int(call)](f.calls);
    // With passes = 2, calls 1 and 2 go through and call 3 onwards fails; 0 fails from the first.
    if (f.passes < 0 || f.calls <= f.passes)
        return false;
    ++f.failures;
    return true;
}

ssize_t FakeFileSend::readAt(int file, void *buffer, size_t count, int64_t offset)
{
    if (fails(Call::readAt)) {
        errno = EIO;
        return -1;
    }
    return m_real.readAt(file, buffer, count, offset);
}

FileSend::Result FakeFileSend::sendFile(int connection, int file, int64_t offset, size_t count, size_t *moved)
{
    // The comma expression zeroes *moved before returning the scripted result.
    if (fails(Call::sendFile))
        return *moved = 0, m_failures[int(Call::sendFile)].as;
    return m_real.sendFile(connection, file, offset, count, moved);
}

bool FakeFileSend::openPipe(int wantBytes, int *readEnd, int *writeEnd, int64_t *capacity)
{
    if (fails(Call::openPipe))
        return false;
    return m_real.openPipe(wantBytes, readEnd, writeEnd, capacity);
}

FileSend::Result FakeFileSend::fillPipe(int writeEnd, const iovec *parts, int count, size_t *moved)
{
    if (fails(Call::fillPipe))
        return *moved = 0, m_failures[int(Call::fillPipe)].as;
    return m_real.fillPipe(writeEnd, parts, count, moved);
}

FileSend::Result FakeFileSend::emptyPipe(int readEnd, int connection, size_t count, bool more, size_t *moved)
{
    if (fails(Call::emptyPipe))
        return *moved = 0, m_failures[int(Call::emptyPipe)].as;
    return m_real.emptyPipe(readEnd, connection, count, more, moved);
}

const char *FakeFileSend::mapFile(int file, size_t size)
{
    if (fails(Call::mapFile))
        return nullptr;
    return m_real.mapFile(file, size);
}

} // namespace platform
