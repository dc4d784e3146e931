// MD5 (RFC 1321), enough for HTTP Digest credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ws {

class Md5
{
public:
    Md5();
    void update(const void *data, size_t len);
    void update(const std::string &s) { update(s.data(), s.size()); }
    void finish(unsigned char out[16]);
    std::string hex(); // 32 lower-case digits; ends the computation

private:
    void block(const unsigned char *p);
    uint32_t m_state[4];
    unsigned char m_buffer[64] = {};
    size_t m_fill = 0;
    uint64_t m_length = 0;
};

} // namespace ws
