// The screen of a Wayland session, read through the one portal screen cast of
// the process (portal_capture.h): duplication hands out a frame when the
// picture or the pointer changed, with the parts that changed, and keeps it for
// the grabber to read and draw on in place; screen copy gives the newest
// picture, and the screen size is the stream's.
#include "platform/linux/backends.h"
#include "platform/linux/portal_capture.h"
#include "platform/linux/stream_outputs.h"
#include "logging/logger.h"

#include <QCoreApplication>
#include <QImage>
#include <QThread>

#include <algorithm>
#include <cstring>

namespace {

using platform::DuplStatus;
using platform::wayland::PipeWireStream;
using platform::wayland::PortalCapture;
using platform::wayland::StreamFrame;

// How long a screen copy waits for the stream's first picture.
constexpr uint32_t kFirstPictureMs = 1000;

DuplStatus statusOf(PortalCapture::Result result)
{
    switch (result) {
    case PortalCapture::Result::ok: return DuplStatus::Ok;
    case PortalCapture::Result::refused: return DuplStatus::AccessDenied;
    case PortalCapture::Result::unavailable: return DuplStatus::Unavailable;
    case PortalCapture::Result::error: return DuplStatus::Error;
    }
    return DuplStatus::Error;
}

class PortalDuplOutput : public platform::DuplOutput
{
public:
    explicit PortalDuplOutput(std::shared_ptr<PipeWireStream> stream)
        : m_stream(std::move(stream)), m_size(m_stream->size())
    {
    }

    platform::DuplOutputDesc describe() override
    {
        platform::DuplOutputDesc desc;
        desc.desktop = {0, 0, m_size.width, m_size.height};
        desc.primary = true;
        return desc;
    }

    DuplStatus acquireNextFrame(uint32_t timeoutMs, platform::DuplFrameInfo &info) override
    {
        if (m_acquired)
            return DuplStatus::Error;
        if (m_stream->size() != m_size)
            return DuplStatus::AccessLost; // ended (0 x 0) or a new size: made anew by the caller
        // A new duplication starts with the current picture.
        const PipeWireStream::Result r = m_stream->waitFrame(m_first ? 0 : m_sequence, timeoutMs, m_frame);
        if (r == PipeWireStream::Result::timeout)
            return DuplStatus::Timeout;
        if (r != PipeWireStream::Result::ok)
            return DuplStatus::AccessLost;
        if (m_frame.width != m_size.width || m_frame.height != m_size.height)
            return DuplStatus::AccessLost;
        m_sequence = m_frame.sequence;
        info = platform::DuplFrameInfo();
        if (!m_first && m_frame.changesKnown) {
            int top = m_size.height, bottom = 0;
            for (const platform::Rect &r : m_frame.changedRects) {
                top = std::min(top, r.top);
                bottom = std::max(bottom, r.bottom);
            }
            info.changedTop = bottom > top ? top : 0;
            info.changedRows = bottom > top ? bottom - top : 0;
            info.changedRects = m_frame.changedRects;
        }
        m_first = false;
        const platform::CursorImage &c = m_frame.cursor;
        if (m_frame.pointerVisible) {
            info.pointerVisible = c.x >= 0 && c.x < m_size.width && c.y >= 0 && c.y < m_size.height;
            info.pointerX = c.x - c.hotX;
            info.pointerY = c.y - c.hotY;
            info.pointerShapeBufferSize = uint32_t(c.width * c.height * 4);
        }
        m_acquired = true;
        return DuplStatus::Ok;
    }

    DuplStatus map(const uint8_t **bits, int *pitch) override
    {
        if (!m_acquired)
            return DuplStatus::Error;
        *bits = m_frame.bgra.data();
        *pitch = m_frame.width * 4;
        return DuplStatus::Ok;
    }
    void unmap() override {}
    void releaseFrame() override { m_acquired = false; }

    uint8_t *keptFrame(int *pitch) override
    {
        if (m_first || m_frame.bgra.empty())
            return nullptr;
        *pitch = m_frame.width * 4;
        return m_frame.bgra.data();
    }
    void areaWritten(const platform::Rect &area) override
    {
        const platform::Rect r{std::max(area.left, 0), std::max(area.top, 0), std::min(area.right, m_frame.width),
                               std::min(area.bottom, m_frame.height)};
        if (!r.isEmpty())
            m_frame.written.push_back(r);
    }

    DuplStatus pointerShape(uint8_t *buffer, uint32_t size, uint32_t *required,
                            platform::DuplPointerShape &shape) override
    {
        const platform::CursorImage &c = m_frame.cursor;
        if (!m_frame.pointerVisible || c.pixels.empty())
            return DuplStatus::Error;
        const uint32_t bytes = uint32_t(c.width * c.height * 4);
        if (required)
            *required = bytes;
        if (!buffer || size < bytes)
            return DuplStatus::MoreData;
        // 0xAARRGGBB words are B, G, R, A bytes in memory: the colour pointer layout.
        std::memcpy(buffer, c.pixels.data(), bytes);
        shape.type = platform::PointerColor;
        shape.width = c.width;
        shape.height = c.height;
        shape.pitch = c.width * 4;
        shape.hotX = c.hotX;
        shape.hotY = c.hotY;
        return DuplStatus::Ok;
    }

private:
    std::shared_ptr<PipeWireStream> m_stream;
    platform::ScreenSize m_size;
    StreamFrame m_frame;
    uint64_t m_sequence = 0;
    bool m_first = true;
    bool m_acquired = false;
};

class PortalDuplDevice : public platform::DuplDevice
{
public:
    explicit PortalDuplDevice(std::shared_ptr<PipeWireStream> stream) : m_stream(std::move(stream)) {}
    DuplStatus duplicateOutputs(std::vector<std::unique_ptr<platform::DuplOutput>> &outputs) override
    {
        const platform::ScreenSize size = m_stream->size();
        if (size.width <= 0 || size.height <= 0)
            return DuplStatus::AccessLost;
        outputs.push_back(platform::wayland::makeStreamOutput(m_stream));
        return DuplStatus::Ok;
    }

private:
    std::shared_ptr<PipeWireStream> m_stream;
};

class PortalDuplication : public platform::Duplication
{
public:
    bool usable() override { return PortalCapture::instance().usable(); }
    DuplStatus openDevice(std::unique_ptr<platform::DuplDevice> &device) override
    {
        std::shared_ptr<PipeWireStream> stream;
        const DuplStatus status = statusOf(PortalCapture::instance().stream(&stream));
        if (status != DuplStatus::Ok)
            return status;
        device = std::make_unique<PortalDuplDevice>(std::move(stream));
        return DuplStatus::Ok;
    }
};

class PortalScreenCopy : public platform::ScreenCopy
{
public:
    explicit PortalScreenCopy(std::shared_ptr<PipeWireStream> stream) : m_stream(std::move(stream)) {}

    platform::ScreenSize size() override { return m_stream->size(); }

    // The cast is the primary monitor itself: areas are relative to its top left.
    bool copyArea(uint8_t *bgra, int x, int y, int width, int height) override
    {
        if (!bgra || width <= 0 || height <= 0 || x < 0 || y < 0)
            return false;
        // Any picture at all will do: the newest one the stream has.
        if (m_stream->waitFrame(0, kFirstPictureMs, m_frame) != PipeWireStream::Result::ok)
            return false;
        const int w = std::max(0, std::min(width, m_frame.width - x));
        const int h = std::max(0, std::min(height, m_frame.height - y));
        if (w < width || h < height)
            std::memset(bgra, 0, size_t(width) * height * 4);
        for (int row = 0; row < h; ++row)
            std::memcpy(bgra + size_t(row) * width * 4,
                        m_frame.bgra.data() + (size_t(row + y) * m_frame.width + size_t(x)) * 4, size_t(w) * 4);
        return true;
    }

    bool cursor(platform::CursorImage &image) override
    {
        if (m_frame.sequence == 0 || !m_frame.pointerVisible || m_frame.cursor.pixels.empty())
            return false;
        image = m_frame.cursor;
        return true;
    }

private:
    std::shared_ptr<PipeWireStream> m_stream;
    StreamFrame m_frame;
};

class PortalScreenCopyFactory : public platform::ScreenCopyFactory
{
public:
    std::unique_ptr<platform::ScreenCopy> open(unsigned long window) override
    {
        if (window != 0)
            return nullptr; // a monitor is cast, not one window
        std::shared_ptr<PipeWireStream> stream;
        if (PortalCapture::instance().stream(&stream) != PortalCapture::Result::ok)
            return nullptr;
        return platform::wayland::makeStreamScreenCopy(std::move(stream));
    }
};

class WaylandScreen : public platform::Screen
{
public:
    // The cast is of the primary monitor: its picture starts at the origin.
    platform::ScreenRect primaryRect() override
    {
        const platform::ScreenSize size = primarySize();
        return platform::ScreenRect{0, 0, size.width, size.height};
    }

    // The size of the cast, started here when none runs: the first to ask (the stream, on
    // its own thread, before its pipelines) puts the question to share the screen, so
    // that a refusal is known there and told once, and the video and the input take the
    // size of the same cast. A refused screen has no size. XWayland's answer only where
    // no cast can be had at all.
    platform::ScreenSize primarySize() override
    {
        PortalCapture &capture = PortalCapture::instance();
        if (std::shared_ptr<PipeWireStream> stream = capture.current())
            return stream->size();
        if (capture.refused())
            return {};
        // The window's thread never waits for the desktop's user (the wait would run its
        // event loop inside whatever asked): it takes what XWayland tells, or no size.
        if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
            return platform::backends::x11Screen().primarySize();
        if (capture.usable()) {
            std::shared_ptr<PipeWireStream> stream;
            const PortalCapture::Result r = capture.stream(&stream);
            if (r == PortalCapture::Result::ok)
                return stream->size();
            if (r == PortalCapture::Result::refused)
                return {};
        }
        return platform::backends::x11Screen().primarySize();
    }
};

// The HTTP server's snapshot: the newest picture of the cast (started when none runs).
class WaylandScreenGrab : public platform::ScreenGrab
{
public:
    Result grabDesktop(QImage *image) override
    {
        *image = QImage();
        std::shared_ptr<PipeWireStream> stream;
        const PortalCapture::Result r = PortalCapture::instance().stream(&stream);
        if (r == PortalCapture::Result::unavailable)
            return Result::noDisplay;
        if (r != PortalCapture::Result::ok)
            return Result::error;
        StreamFrame frame;
        if (stream->waitFrame(0, kFirstPictureMs, frame) != PipeWireStream::Result::ok)
            return Result::error;
        // B, G, R, A bytes are what RGB32 holds in memory on this (little-endian) machine.
        QImage picture(frame.bgra.data(), frame.width, frame.height, frame.width * 4, QImage::Format_RGB32);
        *image = picture.copy();
        return image->isNull() ? Result::error : Result::ok;
    }
};

// The pointer as the running cast's cursor metadata tells it; without a cast, or with a
// desktop that paints the pointer into the picture, XWayland's answer.
class WaylandPointer : public platform::Pointer
{
public:
    Result state(State *state) override
    {
        if (std::shared_ptr<PipeWireStream> stream = PortalCapture::instance().current()) {
            bool visible = false;
            int x = 0, y = 0;
            if (stream->pointer(&visible, &x, &y)) {
                state->hasCursor = visible;
                state->position = QPoint(x, y);
                return Result::ok;
            }
        }
        return platform::backends::x11Pointer().state(state);
    }
};

} // namespace

platform::Pointer &platform::backends::waylandPointer()
{
    static WaylandPointer instance;
    return instance;
}

platform::ScreenGrab &platform::backends::waylandScreenGrab()
{
    static WaylandScreenGrab instance;
    return instance;
}

std::unique_ptr<platform::DuplOutput> platform::wayland::makeStreamOutput(std::shared_ptr<PipeWireStream> stream)
{
    return std::make_unique<PortalDuplOutput>(std::move(stream));
}

std::unique_ptr<platform::ScreenCopy> platform::wayland::makeStreamScreenCopy(std::shared_ptr<PipeWireStream> stream)
{
    return std::make_unique<PortalScreenCopy>(std::move(stream));
}

platform::Duplication &platform::backends::waylandDuplication()
{
    static PortalDuplication instance;
    return instance;
}

platform::ScreenCopyFactory &platform::backends::waylandScreenCopy()
{
    static PortalScreenCopyFactory instance;
    return instance;
}

platform::Screen &platform::backends::waylandScreen()
{
    static WaylandScreen instance;
    return instance;
}
