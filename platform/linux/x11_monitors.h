// Where the monitors lie on the X screen. XRandR monitors are what desktops
// and `xrandr --setmonitor` describe (one CRTC may carry several monitors, one
// monitor may span several CRTCs), so they come first; the CRTCs of the outputs
// stand in on servers without them, and the whole root window last of all.
#pragma once

#include <vector>

typedef struct _XDisplay Display;

namespace platform::x11 {

struct MonitorRect
{
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
};

// Every active monitor; exactly one is marked primary (the first when the
// server marks none). Empty only when even the root window cannot be read.
std::vector<MonitorRect> monitorRects(Display *display);

// The primary monitor with its offset on the screen; 0 x 0 when there is none.
MonitorRect primaryMonitor(Display *display);

} // namespace platform::x11
