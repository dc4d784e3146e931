// Touch injection with a few simultaneous contacts at screen pixels, in the
// terms of the input channel: pointer flags down, update and up per contact.
// On Linux a uinput multitouch device; unavailable when /dev/uinput cannot be
// opened for writing.
#pragma once

#include "platform/registry.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVector>

namespace platform {

class Touch
{
public:
    enum class Result { ok, unavailable, error };

    enum PointerFlag : unsigned {
        InRange = 0x00002,
        InContact = 0x00004,
        Down = 0x10000,
        Update = 0x20000,
        Up = 0x40000,
    };
    static constexpr unsigned kDown = Down | InRange | InContact;
    static constexpr unsigned kUpdate = Update | InRange | InContact;
    static constexpr unsigned kUp = Up;

    struct Contact
    {
        int id = 0; // 0 for the first finger, 1 for the second ...
        QPoint location;
        QRect contactArea;
        unsigned flags = 0;
        int orientation = 0;
        int pressure = 0;
    };

    virtual ~Touch() = default;

    // Prepares injection of up to maxContacts contacts on a screen of that
    // size; unavailable (with the reason) when the system offers none.
    virtual Result initialize(int maxContacts, const QSize &screen, QString *reason) = 0;
    // One frame: every contact given changes as its flags say. error when a
    // contact cannot make that change (an up for a finger that is not down).
    virtual Result inject(const QVector<Contact> &contacts) = 0;
};

inline Touch &touch() { return Registry<Touch>::get(); }

} // namespace platform
