// The fuzz build's nonce key and clock, linked in place of the server's own:
// with them the nonce a challenge to 127.0.0.1 carries is known beforehand
// (serial 0 is "1000000000.0.2209b1ce…", the seeds answer for user "user",
// password "pass" of the default realm), so inputs can hold answers
// that pass, and they never expire however long a run takes.
#include "web/standalone/ws_internal.h"

namespace ws {

std::string draw_nonce_key() { return "0123456789abcdef0123456789abcdef"; }

int64_t nonce_clock() { return 1000000000; }

} // namespace ws
