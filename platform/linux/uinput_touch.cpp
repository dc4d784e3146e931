/*
 * Turns frames of touch contacts into multitouch reports and writes them to a uinput device sized
 * to the screen. initialize() creates the device and gives the encoder the same limits; after
 * that, inject() encodes a frame and writes it in one go. The encoder remembers a tracking id per
 * slot between frames, with -1 for a finger that is up, so it is cleared whenever the device is
 * closed. One mutex guards the device and the encoder together.
 */
#include "platform/linux/uinput_touch.h"
#include "platform/linux/backends.h"
#include "logging/logger.h"

#include <linux/input-event-codes.h>

namespace platform {

void TouchEventEncoder::setLimits(int maxContacts, const QSize &screen)
{
    // The upper bound keeps contact ids inside the mTracking array.
    mMaxContacts = qBound(1, maxContacts, kMaxContacts);
    mScreen = screen;
}

void TouchEventEncoder::clear()
{
    // Covers all slots, even those above the current limit, so raising the limit later finds no
    // stale fingers.
    for (int &id : mTracking)
        id = -1;
}

// Works in two passes: the first checks the frame without changing anything, so a refused frame
// leaves the tracking state as it was; the second updates the state and emits events.
bool TouchEventEncoder::encode(const QVector<Touch::Contact> &contacts, std::vector<Event> *events)
{
    events->clear();
    if (contacts.isEmpty())
        return false;
    // The whole frame is refused when one contact is wrong, as a real touch screen never reports that.
    bool seen[kMaxContacts] = {};
    for (const Touch::Contact &c : contacts) {
        // The range test must come first because the id then indexes seen and mTracking. A
        // repeated id also refuses the frame.
        if (c.id < 0 || c.id >= mMaxContacts || seen[c.id])
            return false;
        seen[c.id] = true;
        const bool down = mTracking[c.id] >= 0;
        if (c.flags & Touch::Down) {
            if (down)
                return false;
        } else if (c.flags & (Touch::Update | Touch::Up)) {
            if (!down)
                return false;
        } else {
            return false;
        }
    }

    int before = 0;
    for (int i = 0; i < mMaxContacts; ++i)
        before += mTracking[i] >= 0;
    // The last pixel is the size minus one, so a width of 1920 gives 1919. The floor of 0 keeps
    // the clamp valid while no screen size is set.
    const int maxX = qMax(0, mScreen.width() - 1);
    const int maxY = qMax(0, mScreen.height() - 1);
    for (const Touch::Contact &c : contacts) {
        const int x = qBound(0, c.location.x(), maxX);
        const int y = qBound(0, c.location.y(), maxY);
        const int pressure = qBound(0, c.pressure, UinputTouch::kMaxPressure);
        // Selects the slot that the following multitouch events apply to, so it has to precede
        // them.
        events->push_back({EV_ABS, ABS_MT_SLOT, c.id});
        if (c.flags & Touch::Up) {
            mTracking[c.id] = -1;
            // A tracking id of -1 tells the kernel that the finger has left this slot; no position
            // is needed.
            events->push_back({EV_ABS, ABS_MT_TRACKING_ID, -1});
            continue;
        }
        if (c.flags & Touch::Down) {
            mTracking[c.id] = mNextTrackingId;
            // Wraps from 65535 to 0, staying within the declared maximum and clear of -1.
            mNextTrackingId = (mNextTrackingId + 1) & 0xFFFF;
            events->push_back({EV_ABS, ABS_MT_TRACKING_ID, mTracking[c.id]});
        }
        events->push_back({EV_ABS, ABS_MT_POSITION_X, x});
        events->push_back({EV_ABS, ABS_MT_POSITION_Y, y});
        events->push_back({EV_ABS, ABS_MT_PRESSURE, pressure});
    }
    int after = 0;
    for (int i = 0; i < mMaxContacts; ++i)
        after += mTracking[i] >= 0;
    // BTN_TOUCH changes just when the first finger lands or the last one lifts. A second finger
    // takes the count from 1 to 2 and sends nothing here.
    if (before == 0 && after > 0)
        events->push_back({EV_KEY, BTN_TOUCH, 1});
    else if (before > 0 && after == 0)
        events->push_back({EV_KEY, BTN_TOUCH, 0});
    // Single-touch readers follow the first finger that is down.
    for (const Touch::Contact &c : contacts) {
        // Takes the first contact in frame order, not the lowest slot. If the frame holds nothing
        // but lifted fingers, no single-touch position is sent.
        if (mTracking[c.id] >= 0) {
            events->push_back({EV_ABS, ABS_X, qBound(0, c.location.x(), maxX)});
            events->push_back({EV_ABS, ABS_Y, qBound(0, c.location.y(), maxY)});
            events->push_back({EV_ABS, ABS_PRESSURE, qBound(0, c.pressure, UinputTouch::kMaxPressure)});
            break;
        }
    }
    events->push_back({EV_SYN, SYN_REPORT, 0});
    return true;
}

UinputTouch::UinputTouch(const QString &devicePath) : mPath(devicePath) {}

UinputTouch::~UinputTouch()
{
    QMutexLocker lock(&mMutex);
    closeDevice();
}

// The caller must hold mMutex. The contacts vanish with the device, so the encoder has to forget
// them too.
void UinputTouch::closeDevice()
{
    mDevice.destroy();
    mEncoder.clear();
}

Touch::Result UinputTouch::initialize(int maxContacts, const QSize &screen, QString *reason)
{
    QMutexLocker lock(&mMutex);
    // An empty screen would give the axes a maximum below 0.
    if (screen.width() < 1 || screen.height() < 1) {
        if (reason)
            *reason = QStringLiteral("no screen");
        return Result::unavailable;
    }
    maxContacts = qBound(1, maxContacts, TouchEventEncoder::kMaxContacts);
    // Axis ranges are fixed at creation, so a changed size or contact count needs a new device.
    // The count is compared after clamping: asking for 20 twice compares 10 with 10 and reuses it.
    if (mDevice.isOpen() && mMaxContacts == maxContacts && mScreen == screen) {
        mEncoder.clear(); // a new session starts without fingers down
        return Result::ok;
    }
    closeDevice();

    uinput::DeviceDescription description;
    description.name = "Telvano touch";
    description.product = 0x7454;
    description.keys = {BTN_TOUCH};
    // Maxima are inclusive: 10 contacts use slots 0 to 9.
    description.absolute = {{ABS_X, screen.width() - 1},           {ABS_Y, screen.height() - 1},
                     {ABS_PRESSURE, kMaxPressure},           {ABS_MT_SLOT, maxContacts - 1},
                     {ABS_MT_TRACKING_ID, 0xFFFF},           {ABS_MT_POSITION_X, screen.width() - 1},
                     {ABS_MT_POSITION_Y, screen.height() - 1}, {ABS_MT_PRESSURE, kMaxPressure}};
    description.properties = {INPUT_PROP_DIRECT};
    if (!mDevice.create(mPath, description, reason))
        return Result::unavailable;
    // Recorded after success; a failed create() leaves the device closed, so the next call tries
    // again.
    mMaxContacts = maxContacts;
    mScreen = screen;
    mEncoder.setLimits(maxContacts, screen);
    mEncoder.clear();
    return Result::ok;
}

Touch::Result UinputTouch::inject(const QVector<Contact> &contacts)
{
    QMutexLocker lock(&mMutex);
    if (!mDevice.isOpen())
        return Result::unavailable;
    std::vector<TouchEventEncoder::Event> events;
    if (!mEncoder.encode(contacts, &events))
        return Result::error;
    return mDevice.write(events) ? Result::ok : Result::error;
}

} // namespace platform

platform::Touch &platform::backends::uinputTouch()
{
    // Built on first use and shared by all callers; no device exists until initialize().
    static platform::UinputTouch instance;
    return instance;
}
