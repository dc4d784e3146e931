/*
 * Replays a set list of addresses and answers lookups about them from two maps, one for symbols
 * and one for origins. Text leaves through copyOut, which fits it to the caller's buffer.
 */
#include "platform/fake/fake_stackwalk.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// Returns false and leaves out untouched when there is no text or not even room for the
// terminator; text that is too long is cut and still counts as success.
bool copyOut(const std::string &text, char *out, std::size_t size)
{
    if (text.empty() || size == 0)
        return false;
    // One byte is kept for the terminator: with size 4, "abcdef" becomes "abc". size is at least 1
    // here, so size - 1 cannot wrap.
    const std::size_t length = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
    return true;
}

} // namespace

int FakeStackWalker::walk(const CrashContext &, std::uintptr_t *pcs, int max)
{
    int count = 0;
    for (std::uintptr_t pc : m_pcs) {
        // Tested before the write, so max 0 stores nothing.
        if (count == max)
            break;
        pcs[count++] = pc;
    }
    return count;
}

bool FakeStackWalker::functionName(std::uintptr_t pc, char *out, std::size_t size)
{
    const auto found = m_symbols.find(pc);
    return found != m_symbols.end() && copyOut(found->second.function, out, size);
}

bool FakeStackWalker::moduleName(std::uintptr_t pc, char *out, std::size_t size)
{
    const auto found = m_symbols.find(pc);
    return found != m_symbols.end() && copyOut(found->second.module, out, size);
}

bool FakeStackWalker::fileAndLine(std::uintptr_t pc, char *file, std::size_t size, int *line)
{
    const auto found = m_symbols.find(pc);
    // copyOut comes last, so a line below 0 leaves the file buffer untouched.
    if (found == m_symbols.end() || found->second.line < 0 || !copyOut(found->second.file, file, size))
        return false;
    *line = found->second.line;
    return true;
}

bool FakeStackWalker::origin(std::uintptr_t pc, FrameOrigin *out)
{
    const auto found = m_origins.find(pc);
    if (found == m_origins.end())
        return false;
    // An empty module does not fail the lookup; the path is emptied so that no earlier text stays
    // in it.
    if (!copyOut(found->second.module, out->modulePath, sizeof out->modulePath))
        out->modulePath[0] = '\0';
    out->address = found->second.address;
    // Cut to the size of the array, so that the copy below stays inside it.
    out->buildIdSize = int(std::min(found->second.buildId.size(), sizeof out->buildId));
    std::memcpy(out->buildId, found->second.buildId.data(), std::size_t(out->buildIdSize));
    return true;
}

} // namespace platform
