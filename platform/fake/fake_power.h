// Counts how often the program asked to stay awake and to let go.
#pragma once

#include "platform/power.h"

#include <atomic>

namespace platform {

class FakePower : public Power
{
public:
    void keepAwake(bool on) override { (on ? acquired : released).fetch_add(1); }

    std::atomic<int> acquired{0};
    std::atomic<int> released{0};
};

} // namespace platform
