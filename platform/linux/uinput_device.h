// One uinput device, as the keyboard-and-pointer and the touch backends make
// theirs: opened and created from a description of what it can send, written a
// report at a time, destroyed with the object.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace platform {
namespace uinput {

struct Event
{
    uint16_t type;
    uint16_t code;
    int32_t value;
    bool operator==(const Event &o) const { return type == o.type && code == o.code && value == o.value; }
};

struct Axis
{
    uint16_t code;
    int32_t maximum; // the minimum is 0
};

struct DeviceDescription
{
    const char *name = "";
    uint16_t product = 0;
    std::vector<uint16_t> keys;       // EV_KEY codes (keys and buttons)
    std::vector<uint16_t> relative;   // EV_REL codes
    std::vector<Axis> absolute;       // EV_ABS axes
    std::vector<uint16_t> properties; // INPUT_PROP_* bits
};

class Device
{
public:
    Device() = default;
    ~Device() { destroy(); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Opens the uinput node at path and creates the device; false, with the reason,
    // when the node cannot be written or the kernel refuses the description.
    bool create(const QString &path, const DeviceDescription &description, QString *reason);
    bool isOpen() const { return m_fd >= 0; }
    void destroy();
    // Writes the events in one go; false when they did not all go out.
    bool write(const std::vector<Event> &events);

private:
    int m_fd = -1;
};

} // namespace uinput
} // namespace platform
