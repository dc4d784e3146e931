// Duplication on X: every active monitor is an output, read through a shared-memory
// image of the root window. XDamage says when something changed (no damage in
// time is the time-out), XFixes gives the pointer shape, and an XRandR change
// or an X error is "access lost", after which the caller makes everything anew.
#include "platform/duplication.h"
#include "platform/linux/backends.h"
#include "logging/logger.h"
#include "platform/linux/x11_error_trap.h"
#include "platform/linux/x11_monitors.h"
#include "platform/linux/x11_pixels.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace {

using platform::DuplStatus;

// Damage rectangles kept per frame; a busier frame counts by its rows only.
const size_t kMaxChangedRects = 64;
// Row ranges closer than this are read as one, and at most so many reads are made a frame.
const int kBandGapRows = 16;
const size_t kMaxBandReads = 8;

// The rows the rectangles cover, as sorted [top, bottom) ranges within 0..height; near
// ranges are joined, and so are all of them when there would be many.
std::vector<std::pair<int, int>> rowBands(const std::vector<platform::Rect> &rects, int height)
{
    std::vector<std::pair<int, int>> ranges;
    for (const platform::Rect &r : rects) {
        const int top = std::max(r.top, 0), bottom = std::min(r.bottom, height);
        if (bottom > top)
            ranges.push_back({top, bottom});
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<int, int>> bands;
    for (const auto &range : ranges) {
        if (!bands.empty() && range.first <= bands.back().second + kBandGapRows)
            bands.back().second = std::max(bands.back().second, range.second);
        else
            bands.push_back(range);
    }
    if (bands.size() > kMaxBandReads)
        bands = {{bands.front().first, bands.back().second}};
    return bands;
}

struct Extensions
{
    int damageEvent = 0, fixesEvent = 0, randrEvent = 0;
    bool randr = false;
};

bool queryExtensions(Display *display, Extensions &ext)
{
    int error = 0, major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryExtension(display) || !XShmQueryVersion(display, &major, &minor, &pixmaps))
        return false;
    if (!XDamageQueryExtension(display, &ext.damageEvent, &error))
        return false;
    if (!XFixesQueryExtension(display, &ext.fixesEvent, &error))
        return false;
    ext.randr = XRRQueryExtension(display, &ext.randrEvent, &error);
    return true;
}

bool nativeVisual(Display *display)
{
    const Visual *visual = DefaultVisual(display, DefaultScreen(display));
    const int depth = DefaultDepth(display, DefaultScreen(display));
    return (depth == 24 || depth == 32) && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
           visual->blue_mask == 0xff && ImageByteOrder(display) == LSBFirst;
}

class X11DuplDevice;

class X11DuplOutput : public platform::DuplOutput
{
public:
    X11DuplOutput(X11DuplDevice *device, const platform::DuplOutputDesc &desc) : mDevice(device), mDesc(desc) {}
    ~X11DuplOutput() override;

    bool create();

    platform::DuplOutputDesc describe() override { return mDesc; }
    DuplStatus acquireNextFrame(uint32_t timeoutMs, platform::DuplFrameInfo &info) override;
    DuplStatus map(const uint8_t **bits, int *pitch) override
    {
        if (!mAcquired)
            return DuplStatus::Error;
        *bits = reinterpret_cast<const uint8_t *>(mImage->data);
        *pitch = mImage->bytes_per_line;
        return DuplStatus::Ok;
    }
    void unmap() override {}
    void releaseFrame() override { mAcquired = false; }
    DuplStatus pointerShape(uint8_t *buffer, uint32_t size, uint32_t *required,
                            platform::DuplPointerShape &shape) override;
    uint8_t *keptFrame(int *pitch) override
    {
        if (!mImage || mFirst)
            return nullptr;
        *pitch = mImage->bytes_per_line;
        return reinterpret_cast<uint8_t *>(mImage->data);
    }
    void areaWritten(const platform::Rect &area) override
    {
        if (area.isEmpty())
            return;
        mWritten.push_back(area);
    }

    Damage damage() const { return mDamage; }
    void markDamaged() { mDamaged = true; }

private:
    bool damageHitsOutput();

    X11DuplDevice *mDevice;
    platform::DuplOutputDesc mDesc;
    XShmSegmentInfo mShm{};
    XImage *mImage = nullptr;
    bool mAttached = false;
    Damage mDamage = 0;
    XserverRegion mRegion = 0;
    bool mDamaged = false;
    int mChangedTop = 0, mChangedBottom = 0; // rows of the output the damage so far covers
    std::vector<platform::Rect> mChanged;    // the damage so far, in the output's pixels
    bool mChangedOverflow = false;           // too many rectangles kept: only the rows count
    std::vector<platform::Rect> mWritten;    // what the caller drew into, read anew next time
    bool mFirst = true;
    bool mAcquired = false;
};

class X11DuplDevice : public platform::DuplDevice
{
public:
    X11DuplDevice(Display *display, const Extensions &ext) : mDisplay(display), mExt(ext)
    {
        mRoot = DefaultRootWindow(display);
        // The outputs of a device live no longer than the device (the manager drops them first).
        XFixesSelectCursorInput(mDisplay, mRoot, XFixesDisplayCursorNotifyMask);
        if (mExt.randr)
            XRRSelectInput(mDisplay, mRoot, RRScreenChangeNotifyMask);
    }
    ~X11DuplDevice() override { platform::x11::closeTrappedDisplay(mDisplay); }

    DuplStatus duplicateOutputs(std::vector<std::unique_ptr<platform::DuplOutput>> &outputs) override
    {
        platform::x11::ErrorTrap trap(mDisplay);
        std::vector<platform::DuplOutputDesc> descs = outputRects();
        if (trap.failed())
            return DuplStatus::Error;
        for (const platform::DuplOutputDesc &desc : descs) {
            auto output = std::make_unique<X11DuplOutput>(this, desc);
            if (!output->create())
                return DuplStatus::Error;
            outputs.push_back(std::move(output));
        }
        return outputs.empty() ? DuplStatus::Unavailable : DuplStatus::Ok;
    }

    Display *display() const { return mDisplay; }
    Window root() const { return mRoot; }
    bool screenChanged() const { return mScreenChanged; }
    void watch(X11DuplOutput *output) { mOutputs[output->damage()] = output; }
    void unwatch(X11DuplOutput *output) { mOutputs.erase(output->damage()); }

    // Reads every event that has arrived, without blocking.
    void pump()
    {
        while (XPending(mDisplay) > 0) {
            XEvent event;
            XNextEvent(mDisplay, &event);
            if (event.type == mExt.damageEvent + XDamageNotify) {
                auto *notify = reinterpret_cast<XDamageNotifyEvent *>(&event);
                auto it = mOutputs.find(notify->damage);
                if (it != mOutputs.end())
                    it->second->markDamaged();
            } else if (event.type == mExt.fixesEvent + XFixesCursorNotify) {
                mCursorDirty = true;
            } else if (mExt.randr && event.type == mExt.randrEvent + RRScreenChangeNotify) {
                mScreenChanged = true;
            }
        }
    }

    // Sleeps until the server sends something or the time is up.
    void wait(int timeoutMs)
    {
        XFlush(mDisplay);
        if (QLength(mDisplay) > 0)
            return;
        pollfd fd{ConnectionNumber(mDisplay), POLLIN, 0};
        poll(&fd, 1, timeoutMs);
    }

    // The cursor as last reported by XFixes; fetched again after each change.
    const platform::CursorImage *cursor()
    {
        if (mCursorDirty || !mHaveCursor) {
            platform::x11::ErrorTrap trap(mDisplay);
            mHaveCursor = platform::x11::fetchCursor(mDisplay, mCursor) && !trap.failed();
            mCursorDirty = false;
        }
        return mHaveCursor ? &mCursor : nullptr;
    }

private:
    // One output per monitor, so that the primary one is the same rectangle the plain grabber
    // reads and the input lands in.
    std::vector<platform::DuplOutputDesc> outputRects()
    {
        std::vector<platform::DuplOutputDesc> descs;
        for (const platform::x11::MonitorRect &m : platform::x11::monitorRects(mDisplay)) {
            platform::DuplOutputDesc desc;
            desc.desktop = {m.x, m.y, m.x + m.width, m.y + m.height};
            // The root window already shows a turned output upright.
            desc.rotation = platform::RotationIdentity;
            desc.primary = m.primary;
            descs.push_back(desc);
        }
        return descs;
    }

    Display *mDisplay;
    Extensions mExt;
    Window mRoot = 0;
    std::map<Damage, X11DuplOutput *> mOutputs;
    bool mScreenChanged = false;
    bool mCursorDirty = true;
    bool mHaveCursor = false;
    platform::CursorImage mCursor;
};

X11DuplOutput::~X11DuplOutput()
{
    Display *display = mDevice->display();
    if (platform::x11::isBroken(display)) {
        if (mShm.shmaddr)
            shmdt(mShm.shmaddr);
        return;
    }
    platform::x11::ErrorTrap trap(display);
    if (mDamage) {
        mDevice->unwatch(this);
        XDamageDestroy(display, mDamage);
    }
    if (mRegion)
        XFixesDestroyRegion(display, mRegion);
    if (mAttached)
        XShmDetach(display, &mShm);
    if (mImage) {
        mImage->data = nullptr;
        XDestroyImage(mImage);
    }
    trap.failed();
    if (mShm.shmaddr)
        shmdt(mShm.shmaddr);
}

bool X11DuplOutput::create()
{
    Display *display = mDevice->display();
    platform::x11::ErrorTrap trap(display);
    const int screen = DefaultScreen(display);
    mImage = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                             ZPixmap, nullptr, &mShm, unsigned(mDesc.desktop.width()),
                             unsigned(mDesc.desktop.height()));
    if (!mImage || mImage->bits_per_pixel != 32)
        return false;
    mShm.shmid = shmget(IPC_PRIVATE, size_t(mImage->bytes_per_line) * mImage->height, IPC_CREAT | 0600);
    if (mShm.shmid < 0)
        return false;
    mShm.shmaddr = static_cast<char *>(shmat(mShm.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes away with its last user, even after a crash.
    shmctl(mShm.shmid, IPC_RMID, nullptr);
    if (mShm.shmaddr == reinterpret_cast<char *>(-1)) {
        mShm.shmaddr = nullptr;
        return false;
    }
    mImage->data = mShm.shmaddr;
    mShm.readOnly = False;
    mAttached = XShmAttach(display, &mShm);
    mDamage = XDamageCreate(display, mDevice->root(), XDamageReportNonEmpty);
    mRegion = XFixesCreateRegion(display, nullptr, 0);
    if (trap.failed() || !mAttached) {
        mAttached = false;
        return false;
    }
    mDevice->watch(this);
    return true;
}

bool X11DuplOutput::damageHitsOutput()
{
    Display *display = mDevice->display();
    mDamaged = false;
    XDamageSubtract(display, mDamage, None, mRegion);
    int count = 0;
    XRectangle *rects = XFixesFetchRegion(display, mRegion, &count);
    bool hit = false;
    const platform::Rect &r = mDesc.desktop;
    for (int i = 0; i < count; ++i) {
        const XRectangle &d = rects[i];
        if (d.x < r.right && d.x + int(d.width) > r.left && d.y < r.bottom && d.y + int(d.height) > r.top) {
            // The rows it covers, in the output's own rows; damage elsewhere is not read.
            const int top = std::max(int(d.y), r.top) - r.top;
            const int bottom = std::min(int(d.y) + int(d.height), r.bottom) - r.top;
            if (mChanged.size() < kMaxChangedRects)
                mChanged.push_back({std::max(int(d.x), r.left) - r.left, top,
                                    std::min(int(d.x) + int(d.width), r.right) - r.left, bottom});
            else
                mChangedOverflow = true;
            if (mChangedBottom <= mChangedTop) {
                mChangedTop = top;
                mChangedBottom = bottom;
            } else {
                mChangedTop = std::min(mChangedTop, top);
                mChangedBottom = std::max(mChangedBottom, bottom);
            }
            hit = true;
        }
    }
    if (rects)
        XFree(rects);
    return hit;
}

DuplStatus X11DuplOutput::acquireNextFrame(uint32_t timeoutMs, platform::DuplFrameInfo &info)
{
    Display *display = mDevice->display();
    if (platform::x11::isBroken(display))
        return DuplStatus::AccessLost;
    if (mAcquired)
        return DuplStatus::Error;
    platform::x11::ErrorTrap trap(display);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        mDevice->pump();
        if (mDevice->screenChanged())
            return DuplStatus::AccessLost;
        if (mFirst) {
            // A new duplication starts with the current picture, like a fresh damage of everything.
            XDamageSubtract(display, mDamage, None, None);
            mDamaged = false;
            break;
        }
        if (mDamaged && damageHitsOutput())
            break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return trap.failed() ? DuplStatus::AccessLost : DuplStatus::Timeout;
        mDevice->wait(int(left));
    }
    // Only the damaged rows (and those the caller drew into) are read into the kept image,
    // all of it for a first frame.
    if (mChangedBottom > mChangedTop) {
        for (const platform::Rect &w : mWritten) {
            mChangedTop = std::min(mChangedTop, w.top);
            mChangedBottom = std::max(mChangedBottom, w.bottom);
            mChanged.push_back(w);
        }
    }
    mWritten.clear();
    mChangedTop = std::max(mChangedTop, 0);
    mChangedBottom = std::min(mChangedBottom, mImage->height);
    const bool whole = mFirst || mChangedBottom <= mChangedTop;
    const int top = whole ? 0 : mChangedTop;
    const int rows = whole ? mImage->height : mChangedBottom - mChangedTop;
    std::vector<std::pair<int, int>> bands; // [top, bottom) row ranges to read
    if (whole || mChangedOverflow)
        bands.push_back({top, top + rows});
    else
        bands = rowBands(mChanged, mImage->height);
    std::vector<platform::Rect> changed;
    if (!whole && !mChangedOverflow)
        changed.swap(mChanged);
    mChanged.clear();
    mChangedOverflow = false;
    char *const base = mImage->data;
    const int height = mImage->height;
    Bool read = True;
    for (const auto &band : bands) {
        mImage->data = base + size_t(band.first) * size_t(mImage->bytes_per_line);
        mImage->height = band.second - band.first;
        read = XShmGetImage(display, mDevice->root(), mImage, mDesc.desktop.left, mDesc.desktop.top + band.first,
                            AllPlanes);
        if (!read)
            break;
    }
    mImage->data = base;
    mImage->height = height;
    mChangedTop = mChangedBottom = 0;
    if (!read || trap.failed())
        return DuplStatus::AccessLost; // the screen no longer holds this output's rectangle

    info = platform::DuplFrameInfo();
    if (!whole) {
        info.changedTop = top;
        info.changedRows = rows;
        info.changedRects = std::move(changed);
    }
    if (const platform::CursorImage *cursor = mDevice->cursor()) {
        Window rootReturn = 0, child = 0;
        int rootX = 0, rootY = 0, winX = 0, winY = 0;
        unsigned mask = 0;
        if (XQueryPointer(display, mDevice->root(), &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask)) {
            const platform::Rect &r = mDesc.desktop;
            info.pointerVisible = rootX >= r.left && rootX < r.right && rootY >= r.top && rootY < r.bottom;
            info.pointerX = rootX - cursor->hotX - r.left;
            info.pointerY = rootY - cursor->hotY - r.top;
            info.pointerShapeBufferSize = uint32_t(cursor->width * cursor->height * 4);
        }
    }
    mFirst = false;
    mAcquired = true;
    return DuplStatus::Ok;
}

DuplStatus X11DuplOutput::pointerShape(uint8_t *buffer, uint32_t size, uint32_t *required,
                                       platform::DuplPointerShape &shape)
{
    const platform::CursorImage *cursor = mDevice->cursor();
    if (!cursor)
        return DuplStatus::Error;
    const uint32_t bytes = uint32_t(cursor->width * cursor->height * 4);
    if (required)
        *required = bytes;
    if (!buffer || size < bytes)
        return DuplStatus::MoreData;
    // X cursors are always full colour with alpha; the pixels are BGRA in memory.
    std::memcpy(buffer, cursor->pixels.data(), bytes);
    shape.type = platform::PointerColor;
    shape.width = cursor->width;
    shape.height = cursor->height;
    shape.pitch = cursor->width * 4;
    shape.hotX = cursor->hotX;
    shape.hotY = cursor->hotY;
    return DuplStatus::Ok;
}

class X11Duplication : public platform::Duplication
{
public:
    bool usable() override
    {
        Display *display = platform::x11::openTrappedDisplay();
        if (!display)
            return false;
        Extensions ext;
        const bool ok = queryExtensions(display, ext) && nativeVisual(display);
        platform::x11::closeTrappedDisplay(display);
        return ok;
    }

    DuplStatus openDevice(std::unique_ptr<platform::DuplDevice> &device) override
    {
        Display *display = platform::x11::openTrappedDisplay();
        if (!display)
            return DuplStatus::Unavailable;
        Extensions ext;
        if (!queryExtensions(display, ext) || !nativeVisual(display)) {
            platform::x11::closeTrappedDisplay(display);
            return DuplStatus::Unavailable;
        }
        device = std::make_unique<X11DuplDevice>(display, ext);
        return DuplStatus::Ok;
    }
};

} // namespace

platform::Duplication &platform::backends::x11Duplication()
{
    static X11Duplication instance;
    return instance;
}
