// Touch injection through a uinput multitouch device (the kernel's slot
// protocol): one slot per contact, a tracking id per finger down.
#pragma once

#include "platform/linux/uinput_device.h"
#include "platform/touch.h"

#include <QMutex>

#include <cstdint>
#include <vector>

namespace platform {

// Turns touch frames into input events; keeps which contacts are down.
class TouchEventEncoder
{
public:
    static constexpr int kMaxContacts = 10;
    using Event = uinput::Event;

    void setLimits(int maxContacts, const QSize &screen);
    // The events of one frame. False, and no events, when a contact cannot
    // change as its flags ask (a down for a finger that is down, an update
    // or up for one that is not, an id out of range).
    bool encode(const QVector<Touch::Contact> &contacts, std::vector<Event> *events);
    void clear();

private:
    int mMaxContacts = 2;
    QSize mScreen;
    int mTracking[kMaxContacts] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int mNextTrackingId = 0;
};

class UinputTouch : public Touch
{
public:
    static constexpr int kMaxPressure = 1024;

    explicit UinputTouch(const QString &devicePath = QStringLiteral("/dev/uinput"));
    ~UinputTouch() override;

    Result initialize(int maxContacts, const QSize &screen, QString *reason) override;
    Result inject(const QVector<Contact> &contacts) override;

private:
    void closeDevice();

    const QString mPath;
    QMutex mMutex;
    uinput::Device mDevice;
    int mMaxContacts = 0;
    QSize mScreen;
    TouchEventEncoder mEncoder;
};

} // namespace platform
