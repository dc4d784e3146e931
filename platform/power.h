// Keeps the display and the system awake while a stream runs.
#pragma once

#include "platform/registry.h"

namespace platform {

class Power
{
public:
    virtual ~Power() = default;
    // true: the screen saver and idle sleep are held off until the next call with false.
    virtual void keepAwake(bool on) = 0;
};

inline Power &power() { return Registry<Power>::get(); }

} // namespace platform
