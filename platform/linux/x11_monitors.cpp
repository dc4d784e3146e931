/*
 * Lists an X display's monitors as rectangles and marks a primary one. monitorRects tries RandR
 * monitors, then RandR CRTCs, then the root window's size, moving on only when a step yields
 * nothing; primaryMonitor picks from that list. Nothing is cached, so each call asks the server
 * again.
 */
#include "platform/linux/x11_monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace platform::x11 {

namespace {

std::vector<MonitorRect> randrMonitors(Display *display, Window root)
{
    std::vector<MonitorRect> rects;
    int major = 0, minor = 0;
    // Monitor objects came with RandR 1.5; a 1.4 server returns the empty list here, which sends
    // monitorRects on to the CRTCs.
    if (!XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5))
        return rects;
    int count = 0;
    XRRMonitorInfo *monitors = XRRGetMonitors(display, root, True, &count);
    for (int i = 0; monitors && i < count; ++i) {
        const XRRMonitorInfo &m = monitors[i];
        if (m.width > 0 && m.height > 0)
            rects.push_back(MonitorRect{m.x, m.y, m.width, m.height, m.primary != 0});
    }
    if (monitors)
        XRRFreeMonitors(monitors);
    return rects;
}

std::vector<MonitorRect> randrCrtcs(Display *display, Window root)
{
    std::vector<MonitorRect> rects;
    // Takes the configuration the server already holds, without making it probe the hardware for
    // changes.
    XRRScreenResources *res = XRRGetScreenResourcesCurrent(display, root);
    if (!res)
        return rects;
    const RROutput primary = XRRGetOutputPrimary(display, root);
    for (int i = 0; i < res->ncrtc; ++i) {
        XRRCrtcInfo *crtc = XRRGetCrtcInfo(display, res, res->crtcs[i]);
        if (!crtc)
            continue;
        // A CRTC that is switched off has no mode or outputs and shows no part of the desktop.
        if (crtc->mode != None && crtc->noutput > 0 && crtc->width > 0 && crtc->height > 0) {
            MonitorRect rect{crtc->x, crtc->y, int(crtc->width), int(crtc->height), false};
            // One CRTC can drive several cloned outputs; it is primary if one of them is.
            for (int o = 0; o < crtc->noutput; ++o)
                rect.primary = rect.primary || crtc->outputs[o] == primary;
            rects.push_back(rect);
        }
        XRRFreeCrtcInfo(crtc);
    }
    XRRFreeScreenResources(res);
    return rects;
}

} // namespace

std::vector<MonitorRect> monitorRects(Display *display)
{
    std::vector<MonitorRect> rects;
    const Window root = DefaultRootWindow(display);
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        rects = randrMonitors(display, root);
        if (rects.empty())
            rects = randrCrtcs(display, root);
    }
    if (rects.empty()) {
        // The cached DisplayWidth would miss a change made after the connection opened.
        Window r = 0;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, b = 0, d = 0;
        if (XGetGeometry(display, root, &r, &x, &y, &w, &h, &b, &d) && w > 0 && h > 0)
            rects.push_back(MonitorRect{0, 0, int(w), int(h), true});
    }
    bool anyPrimary = false;
    for (const MonitorRect &rect : rects)
        anyPrimary = anyPrimary || rect.primary;
    // A list that is not empty leaves here with a primary: if two monitors are found and neither
    // is marked, the first becomes it.
    if (!anyPrimary && !rects.empty())
        rects.front().primary = true;
    return rects;
}

MonitorRect primaryMonitor(Display *display)
{
    for (const MonitorRect &rect : monitorRects(display)) {
        if (rect.primary)
            return rect;
    }
    // Reached only when the list is empty, as monitorRects marks a primary in any other.
    return {};
}

} // namespace platform::x11
