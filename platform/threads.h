// Detached threads for the standalone web server (its master and workers).
// Qt-free: the web server that uses it is written without Qt.
#pragma once

#include "platform/registry.h"

#include <functional>

namespace platform {

class Threads
{
public:
    virtual ~Threads() = default;
    // Runs body on a new detached thread with SIGPIPE blocked; false with the
    // system error code in *error when no thread could be started.
    virtual bool startDetached(std::function<void()> body, int *error) = 0;
};

inline Threads &threads() { return Registry<Threads>::get(); }

} // namespace platform
