/*
 * Drives a kernel uinput node with ioctls and whole-batch writes. create() announces what the
 * device can send, then its identity, and creates it last, because the kernel fixes the
 * capabilities at that point. The descriptor in m_fd is the state the methods share: at -1,
 * write() fails for want of a device and destroy() does nothing. There is no locking here, so
 * callers must serialise their calls.
 */
#include "platform/linux/uinput_device.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace uinput {

bool Device::create(const QString &path, const DeviceDescription &description, QString *reason)
{
    // A second create() replaces the device, so the old descriptor is not leaked; if the new one
    // fails, none is left open.
    destroy();
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (reason)
            *reason = QStringLiteral("%1 is not writable").arg(path);
        return false;
    }
    // After the first failure the && chain skips the remaining ioctls, so errno still belongs to
    // the call that failed when the reason is built.
    bool ok = ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
    if (ok && !description.keys.empty())
        ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0;
    for (uint16_t key : description.keys)
        ok = ok && ioctl(fd, UI_SET_KEYBIT, key) == 0;
    if (ok && !description.relative.empty())
        ok = ioctl(fd, UI_SET_EVBIT, EV_REL) == 0;
    for (uint16_t code : description.relative)
        ok = ok && ioctl(fd, UI_SET_RELBIT, code) == 0;
    if (ok && !description.absolute.empty())
        ok = ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0;
    for (const Axis &axis : description.absolute) {
        // Zeroing leaves the minimum, fuzz, flat and resolution at 0.
        uinput_abs_setup setup;
        std::memset(&setup, 0, sizeof setup);
        setup.code = axis.code;
        setup.absinfo.maximum = axis.maximum;
        ok = ok && ioctl(fd, UI_SET_ABSBIT, axis.code) == 0 && ioctl(fd, UI_ABS_SETUP, &setup) == 0;
    }
    for (uint16_t property : description.properties)
        ok = ok && ioctl(fd, UI_SET_PROPBIT, property) == 0;
    if (ok) {
        uinput_setup setup;
        std::memset(&setup, 0, sizeof setup);
        setup.id.bustype = BUS_VIRTUAL;
        setup.id.vendor = 0x1d6b;
        setup.id.product = description.product;
        // The last byte stays zero from the memset, so a name that is too long is cut but still
        // terminated.
        std::strncpy(setup.name, description.name, UINPUT_MAX_NAME_SIZE - 1);
        ok = ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
    }
    if (!ok) {
        if (reason)
            *reason = QStringLiteral("uinput device setup failed: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        ::close(fd);
        return false;
    }
    // Stored once creation has succeeded, so isOpen() implies a usable device.
    m_fd = fd;
    return true;
}

void Device::destroy()
{
    if (m_fd < 0)
        return;
    ioctl(m_fd, UI_DEV_DESTROY);
    ::close(m_fd);
    m_fd = -1;
}

bool Device::write(const std::vector<Event> &events)
{
    if (m_fd < 0)
        return false;
    if (events.empty())
        return true;
    std::vector<input_event> raw(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        std::memset(&raw[i], 0, sizeof raw[i]);
        raw[i].type = events[i].type;
        raw[i].code = events[i].code;
        raw[i].value = events[i].value;
    }
    const size_t bytes = raw.size() * sizeof(input_event);
    // A short write counts as failure.
    return ::write(m_fd, raw.data(), bytes) == ssize_t(bytes);
}

} // namespace uinput
} // namespace platform
