// What the Digest nonces are made from, in a file of its own: the fuzz build
// links fixed ones in its place, so that its inputs can carry answers computed
// beforehand.
#include "web/standalone/ws_internal.h"

#include <cstdio>
#include <random>

namespace ws {

std::string draw_nonce_key()
{
    std::random_device rd;
    char key[33];
    std::snprintf(key, sizeof key, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
    return key;
}

int64_t nonce_clock() { return now_seconds(); }

} // namespace ws
