// A stack walker for tests: the frames are set by hand, and each address can answer
// its lookups or fail them.
#pragma once

#include "platform/stackwalk.h"

#include <map>
#include <string>
#include <vector>

namespace platform {

class FakeStackWalker : public StackWalker
{
public:
    struct Symbols
    {
        std::string function; // empty: the lookup fails
        std::string module;
        std::string file;
        int line = -1;        // below 0: no file and line
    };

    void setFrames(const std::vector<std::uintptr_t> &pcs) { m_pcs = pcs; }
    // Lookups match the address the caller asks for (return addresses minus one).
    void setSymbols(std::uintptr_t pc, const Symbols &symbols) { m_symbols[pc] = symbols; }
    // Where an address comes from; unset addresses have no origin.
    void setOrigin(std::uintptr_t pc, const std::string &module, std::uint64_t address, const std::string &buildId = {})
    {
        m_origins[pc] = {module, address, buildId};
    }

    void prepare() override {}
    int walk(const CrashContext &context, std::uintptr_t *pcs, int max) override;
    bool functionName(std::uintptr_t pc, char *out, std::size_t size) override;
    bool moduleName(std::uintptr_t pc, char *out, std::size_t size) override;
    bool fileAndLine(std::uintptr_t pc, char *file, std::size_t size, int *line) override;
    bool origin(std::uintptr_t pc, FrameOrigin *out) override;

private:
    struct Origin
    {
        std::string module;
        std::uint64_t address;
        std::string buildId;
    };
    std::map<std::uintptr_t, Origin> m_origins;
    std::vector<std::uintptr_t> m_pcs;
    std::map<std::uintptr_t, Symbols> m_symbols;
};

} // namespace platform
