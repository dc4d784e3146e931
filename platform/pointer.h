// Where the mouse pointer is and whether the desktop shows a cursor for it:
// what the cursor position sender reports to the receiver. On Linux:
// XQueryPointer on the root window and the XFixes cursor image.
#pragma once

#include "platform/registry.h"

#include <QPoint>

namespace platform {

class Pointer
{
public:
    enum class Result {
        ok,
        unavailable, // no desktop to ask
        error,       // the desktop should tell but the query failed
    };

    struct State
    {
        // A cursor exists and shows something; a blank or missing cursor is none.
        bool hasCursor = false;
        // Relative to the primary screen's top-left corner.
        QPoint position;
    };

    virtual ~Pointer() = default;
    virtual Result state(State *state) = 0;
};

const char *toString(Pointer::Result result);

inline Pointer &pointer() { return Registry<Pointer>::get(); }

} // namespace platform
