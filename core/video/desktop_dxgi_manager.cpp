/*
 * Turns duplicated outputs into one upright image of four-byte pixels with the pointer drawn in.
 * Both frame calls first size the desktop through GetOutputRect, which opens the device on demand,
 * then acquire a frame, which stores its damage and pointer record in members. The pixels are then
 * copied or used where the duplication keeps them, the pointer goes on top, and the changed rows
 * are published for the caller. The last pointer position and the last filled buffer survive
 * between calls, so that a later copy can be limited to a band of rows. Each acquired frame is
 * released before the call returns, on failure too.
 */
#include "core/video/desktop_dxgi_manager.h"
#include "core/codec/cursor_draw.h"
#include "logging/logger.h"

#include <algorithm>
#include <cstring>

using platform::DuplStatus;
using platform::Rect;

namespace {

// Applies to each output in turn, so a copy of several outputs can wait longer than this in total.
const uint32_t kAcquireTimeoutMs = 200;
// Compared with the height as reported, which for a monochrome shape counts both masks: 128 there
// means 64 visible rows.
const int kMaxPointerSide = 128;

uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void store32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

} // namespace

namespace dxgi_frame {

// Nothing is clipped here: dest must lie inside the image. For the two quarter turns the source
// has dest.width() rows of dest.height() pixels.
void copyRotated(const uint8_t *src, int srcPitch, int rotation, uint8_t *image, int rowPixels, const Rect &dest)
{
    const int rows = dest.height();
    const int columns = dest.width();
    // With rowPixels 1920 and dest at left 100, top 2, pixel (1, 5) is at (3 * 1920 + 105) * 4 =
    // 23460. The casts keep the product out of int range limits.
    auto at = [&](int i, int j) { return image + (size_t(dest.top + i) * rowPixels + size_t(dest.left + j)) * 4; };
    auto source = [&](int row, int column) { return src + size_t(row) * srcPitch + size_t(column) * 4; };
    switch (rotation) {
    case platform::RotationIdentity:
        // Row by row, because the source pitch may be larger than the row's pixels.
        for (int i = 0; i < rows; ++i)
            std::memcpy(at(i, 0), source(i, 0), size_t(columns) * 4);
        break;
    // A clockwise quarter turn. For 2 rows of 3 columns the source has 3 rows of 2, and image
    // pixel (0, 0) comes from source (2, 0), its bottom-left.
    case platform::Rotation90:
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < columns; ++j)
                std::memcpy(at(i, j), source(columns - 1 - j, i), 4);
        break;
    case platform::Rotation180:
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < columns; ++j)
                std::memcpy(at(i, j), source(rows - 1 - i, columns - 1 - j), 4);
        break;
    // The opposite quarter turn: for 2 rows of 3 columns, image pixel (0, 0) comes from source (0,
    // 1), its top-right.
    case platform::Rotation270:
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < columns; ++j)
                std::memcpy(at(i, j), source(j, rows - 1 - i), 4);
        break;
    default:
        break;
    }
}

// True does not mean that something was drawn: unknown types and shapes that do not fit their
// bytes also return true and leave the image alone.
bool drawPointer(uint8_t *image, const Rect &desktop, const Rect &imageRect, const desktop_dxgi_pointer &pointer)
{
    if (desktop.isEmpty() || imageRect.isEmpty())
        return false;
    const int imageWidth = imageRect.width();
    const int imageHeight = imageRect.height();
    // May be negative where the pointer hangs over the left or top edge. With desktop.left at
    // -1920, a pointer at -1900 gives x = 20.
    const int x = pointer.frame.pointerX - desktop.left;
    const int y = pointer.frame.pointerY - desktop.top;
    const platform::DuplPointerShape &info = pointer.info;
    const uint8_t *shape = pointer.shape.data();
    const size_t shapeBytes = pointer.shape.size();

    // Shapes whose rows would run past the bytes handed over are not drawn.
    auto rowsFit = [&](int rows, int bytesPerRow) {
        // The pitch is compared as a signed number first, so a negative one is refused before the
        // cast could make it huge.
        return info.pitch >= bytesPerRow && size_t(info.pitch) * size_t(rows) <= shapeBytes;
    };

    switch (info.type) {
    case platform::PointerMonochrome: {
        // An AND mask, then an XOR mask, each height / 2 rows of one bit per pixel.
        const int rows = info.height / 2;
        if (!rowsFit(rows * 2, (info.width + 7) / 8))
            return true;
        // A 32-pixel-wide shape of height 64 and pitch 4 has rows = 32, so this mask starts at
        // byte 128.
        const uint8_t *xorMask = shape + size_t(info.pitch) * rows;
        // Starting at -y skips the rows above the image: with y = -5 the first row drawn is r = 5,
        // on image row 0. The unsigned offsets below rely on this.
        for (int r = std::max(0, -y); r < rows && y + r < imageHeight; ++r) {
            for (int c = std::max(0, -x); c < info.width && x + c < imageWidth; ++c) {
                // The leftmost pixel is the highest bit: c = 10 tests byte 1 with 0x20.
                if (xorMask[size_t(r) * info.pitch + c / 8] & (0x80 >> (c % 8))) {
                    uint8_t *p = image + (size_t(y + r) * imageWidth + size_t(x + c)) * 4;
                    // Inverts the colour and leaves the top byte alone. A second drawing over the
                    // same pixels would undo the first, so the rows under the pointer must be
                    // fresh before it is drawn again.
                    store32(p, load32(p) ^ 0x00FFFFFFu);
                }
            }
        }
        return true;
    }
    case platform::PointerMaskedColor: {
        if (!rowsFit(info.height, info.width * 4))
            return true;
        for (int r = std::max(0, -y); r < info.height && y + r < imageHeight; ++r) {
            for (int c = std::max(0, -x); c < info.width && x + c < imageWidth; ++c) {
                const uint32_t s = load32(shape + size_t(r) * info.pitch + size_t(c) * 4);
                uint8_t *p = image + (size_t(y + r) * imageWidth + size_t(x + c)) * 4;
                // A zero top byte replaces the pixel, any other inverts by the shape's colour:
                // 0xFF00FF00 over 0xFF112233 gives 0xFF11DD33.
                store32(p, (s >> 24) == 0 ? s : ((s ^ load32(p)) | 0xFF000000u));
            }
        }
        return true;
    }
    case platform::PointerColor: {
        // The cursor image goes with its top-left at the pointer's hot spot, as the
        // system's own icon drawing puts it; never left of or above the desktop.
        if (!rowsFit(info.height, info.width * 4) || info.pitch % 4)
            return true;
        const int cursorX = pointer.frame.pointerX + info.hotX;
        const int cursorY = pointer.frame.pointerY + info.hotY;
        if (cursorX < 0 || cursorY < 0)
            return true;
        // The stride is counted in pixels from here on (pitch 128 becomes 32), which is why a
        // pitch not divisible by 4 was turned away. rowsFit has made sure that the shape holds all
        // the bytes copied.
        std::vector<uint32_t> argb(size_t(info.pitch / 4) * info.height);
        std::memcpy(argb.data(), shape, argb.size() * 4);
        cursor_draw::blendArgb(image, imageWidth, imageHeight, cursorX - desktop.left, cursorY - desktop.top,
                               argb.data(), info.width, info.height, info.pitch / 4);
        return true;
    }
    default:
        return true;
    }
}

// An empty rectangle is neutral, so a union can be built up from Rect() without being pulled to
// the origin. {0, 0, 1920, 1080} with {1920, -200, 3200, 824} gives {0, -200, 3200, 1080}.
Rect unite(const Rect &a, const Rect &b)
{
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    return Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
}

} // namespace dxgi_frame

desktop_dxgi_manager::desktop_dxgi_manager(platform::Duplication *backend)
    : m_backend(backend ? backend : &platform::duplication())
{
}

desktop_dxgi_manager::~desktop_dxgi_manager()
{
    m_pointer.reset();
    m_outputs.clear(); // the outputs use the device: they go first
    m_device.reset();
}

// Cheap to call before every frame: after one success it returns at once. A failure leaves
// m_initialised false, so the next call starts again. Having no attached output is still Ok and
// shows up as an empty desktop.
DuplStatus desktop_dxgi_manager::init()
{
    if (m_initialised)
        return DuplStatus::Ok;
    // What a failed attempt left behind goes first, outputs before their device as in the
    // destructor.
    m_outputs.clear();
    m_device.reset();
    DuplStatus status = m_backend->openDevice(m_device);
    if (status != DuplStatus::Ok)
        return status;
    std::vector<std::unique_ptr<platform::DuplOutput>> outputs;
    status = m_device->duplicateOutputs(outputs);
    for (auto &output : outputs) {
        if (output && output->describe().attachedToDesktop)
            m_outputs.push_back(desktop_dxgi_output{std::move(output)});
    }
    if (status != DuplStatus::Ok)
        return status;
    m_initialised = true;
    return DuplStatus::Ok;
}

// The pointers lead into m_outputs and hold only while that vector is unchanged, so callers run
// init (through GetOutputRect) first. A mode outside the enum selects nothing.
std::vector<desktop_dxgi_output *> desktop_dxgi_manager::selectedOutputs()
{
    std::vector<desktop_dxgi_output *> selected;
    for (desktop_dxgi_output &output : m_outputs) {
        const bool primary = output.duplication->describe().primary;
        if (m_outputMode == AllOutputs || (m_outputMode == PrimaryOnly && primary)) {
            selected.push_back(&output);
        } else if (m_outputMode == FirstSecondary && !primary) {
            selected.push_back(&output);
            break;
        }
    }
    return selected;
}

DuplStatus desktop_dxgi_manager::GetOutputRect(Rect &rect)
{
    rect = Rect();
    const DuplStatus status = init();
    if (status != DuplStatus::Ok)
        return status;
    for (desktop_dxgi_output *output : selectedOutputs())
        rect = dxgi_frame::unite(rect, output->duplication->describe().desktop);
    return DuplStatus::Ok;
}

DuplStatus desktop_dxgi_manager::copyFrame(uint8_t *buffer, const Rect &target)
{
    Rect desktop;
    const DuplStatus rectStatus = GetOutputRect(desktop);
    if (rectStatus != DuplStatus::Ok)
        return rectStatus;
    if (!buffer || desktop.isEmpty())
        return DuplStatus::Error;
    // A larger target is accepted: the desktop then fills its top-left part and the rest of the
    // buffer is not written, apart from a pointer reaching there.
    if (desktop.width() > target.width() || desktop.height() > target.height()) {
        // Scaling a larger desktop down is never asked for: the grabber passes our own rectangle.
        QLOG_DEBUG() << "copyFrame: target smaller than the desktop";
        return DuplStatus::Error;
    }
    const int rowPixels = target.width();
    const std::vector<desktop_dxgi_output *> outputs = selectedOutputs();
    // The buffer still holds the last image: only rows that changed need copying.
    const bool kept = outputs.size() == 1 && m_keptBuffer == buffer;
    int changedTop = 0, changedRows = -1;
    for (desktop_dxgi_output *output : outputs) {
        platform::DuplOutput &dupl = *output->duplication;
        const platform::DuplOutputDesc desc = dupl.describe();
        // A timeout on the first output leaves m_keptBuffer as it was, so the next copy can still
        // be partial. On a later output the buffer is already half renewed and m_keptBuffer is
        // null, which forces a full copy.
        const DuplStatus status = acquireFrame(*output, desc);
        if (status != DuplStatus::Ok)
            return status;
        // From here the buffer no longer matches what the duplication last gave (until the copy ends).
        m_keptBuffer = nullptr;
        const uint8_t *bits = nullptr;
        int pitch = 0;
        const DuplStatus mapped = dupl.map(&bits, &pitch);
        if (mapped != DuplStatus::Ok || !bits) {
            dupl.releaseFrame();
            return mapped != DuplStatus::Ok ? mapped : DuplStatus::Error;
        }
        // From desktop to image coordinates: in a desktop starting at -1280, an output at 0 to
        // 1920 lands in columns 1280 to 3200.
        Rect dest = desc.desktop;
        dest.left -= desktop.left;
        dest.right -= desktop.left;
        dest.top -= desktop.top;
        dest.bottom -= desktop.top;
        // Only an upright output has source rows that match image rows. With a single output
        // dest.top is 0, so damage and pointer rows count from the same line.
        if (kept && desc.rotation == platform::RotationIdentity && m_frameChangedRows >= 0) {
            // The damaged rows, and those under the pointer where it was and where it goes.
            int top = m_frameChangedTop, bottom = m_frameChangedTop + m_frameChangedRows;
            int pointerTop = 0, pointerBottom = 0;
            // acquireFrame has already moved the pointer, while m_pointerTop and m_pointerBottom
            // still tell where it was drawn last.
            pointerRows(desktop, &pointerTop, &pointerBottom);
            for (const auto &rows : {std::make_pair(m_pointerTop, m_pointerBottom), std::make_pair(pointerTop, pointerBottom)}) {
                if (rows.second <= rows.first)
                    continue;
                // Without damage the range starts from the pointer's rows instead of stretching
                // from row 0. Damage 100 to 110 with pointer rows 300 to 332 and 310 to 342 gives
                // one band, 100 to 342.
                if (bottom <= top) {
                    top = rows.first;
                    bottom = rows.second;
                } else {
                    top = std::min(top, rows.first);
                    bottom = std::max(bottom, rows.second);
                }
            }
            // Pointer rows are not clipped and can lie wholly outside the image, which leaves
            // bottom at or below top and nothing to copy.
            top = std::max(top, 0);
            bottom = std::min(bottom, dest.height());
            if (bottom > top) {
                const Rect band{dest.left, dest.top + top, dest.right, dest.top + bottom};
                dxgi_frame::copyRotated(bits + size_t(top) * size_t(pitch), pitch, desc.rotation, buffer, rowPixels,
                                        band);
            }
            changedTop = dest.top + std::max(top, 0);
            changedRows = std::max(0, bottom - top);
        } else {
            dxgi_frame::copyRotated(bits, pitch, desc.rotation, buffer, rowPixels, dest);
            changedTop = 0;
            changedRows = -1;
        }
        dupl.unmap();
        dupl.releaseFrame();
    }
    // Only after the last output, as a pointer across two outputs would be partly overwritten by
    // the later copy.
    drawCursor(buffer, desktop, Rect{0, 0, target.width(), target.height()});
    pointerRows(desktop, &m_pointerTop, &m_pointerBottom);
    m_changedTop = changedTop;
    m_changedRows = changedRows;
    m_changedRects.clear();
    // Set last, so that only a buffer completely filled and drawn counts as kept.
    m_keptBuffer = buffer;
    return DuplStatus::Ok;
}

DuplStatus desktop_dxgi_manager::frameInPlace(uint8_t *buffer, const Rect &target, uint8_t **image)
{
    *image = nullptr;
    Rect desktop;
    const DuplStatus rectStatus = GetOutputRect(desktop);
    if (rectStatus != DuplStatus::Ok)
        return rectStatus;
    const std::vector<desktop_dxgi_output *> outputs = selectedOutputs();
    // The sizes must be equal here, since the kept frame itself becomes the image. Every
    // Unavailable is returned before acquiring, so the caller can go on to copyFrame without
    // losing a frame.
    if (outputs.size() != 1 || !buffer || desktop.isEmpty() || desktop.width() != target.width() ||
        desktop.height() != target.height())
        return DuplStatus::Unavailable;
    platform::DuplOutput &dupl = *outputs.front()->duplication;
    const platform::DuplOutputDesc desc = dupl.describe();
    if (desc.rotation != platform::RotationIdentity)
        return DuplStatus::Unavailable;
    const DuplStatus status = acquireFrame(*outputs.front(), desc);
    if (status != DuplStatus::Ok)
        return status;
    // On the kept path buffer misses this frame's changes, so a later copyFrame must fill all of
    // it.
    m_keptBuffer = nullptr;
    int pitch = 0;
    uint8_t *kept = dupl.keptFrame(&pitch);
    // The caller gets a bare pointer and the drawing assumes packed rows, so a 1920-pixel row must
    // take exactly 7680 bytes.
    if (!kept || pitch != target.width() * 4) {
        // No frame kept after all: this one is copied.
        const uint8_t *bits = nullptr;
        const DuplStatus mapped = dupl.map(&bits, &pitch);
        if (mapped != DuplStatus::Ok || !bits) {
            dupl.releaseFrame();
            return mapped != DuplStatus::Ok ? mapped : DuplStatus::Error;
        }
        dxgi_frame::copyRotated(bits, pitch, desc.rotation, buffer, target.width(),
                                Rect{0, 0, target.width(), target.height()});
        dupl.unmap();
        dupl.releaseFrame();
        drawCursor(buffer, desktop, Rect{0, 0, target.width(), target.height()});
        pointerRows(desktop, &m_pointerTop, &m_pointerBottom);
        m_changedTop = 0;
        m_changedRows = -1;
        m_changedRects.clear();
        *image = buffer;
        return DuplStatus::Ok;
    }
    dupl.releaseFrame();
    // The rows read anew (the damage, and where the pointer was drawn before), and where it goes now.
    int top = m_frameChangedTop, bottom = m_frameChangedTop + m_frameChangedRows;
    drawCursor(kept, desktop, Rect{0, 0, target.width(), target.height()});
    const Rect drawn = pointerArea(desktop, target.width(), target.height());
    m_pointerTop = drawn.top;
    m_pointerBottom = drawn.bottom;
    // What the pointer covered before was read anew with this frame, so the frame's own
    // rectangles hold it; where it is now is added to them.
    m_changedRects.clear();
    // Without the frame's rectangles the list stays empty, meaning whole rows. The pointer's
    // rectangle alone would claim that nothing else had changed.
    if (m_frameChangedRows >= 0 && !m_frameChangedRects.empty()) {
        m_changedRects = m_frameChangedRects;
        if (!drawn.isEmpty())
            m_changedRects.push_back(drawn);
    }
    if (!drawn.isEmpty()) {
        // The pointer was painted into the duplication's own frame, so it has to be told which
        // pixels no longer show the plain screen.
        dupl.areaWritten(drawn);
        if (m_frameChangedRows >= 0) {
            if (bottom <= top) {
                top = m_pointerTop;
                bottom = m_pointerBottom;
            } else {
                top = std::min(top, m_pointerTop);
                bottom = std::max(bottom, m_pointerBottom);
            }
        }
    }
    m_changedTop = m_frameChangedRows < 0 ? 0 : top;
    m_changedRows = m_frameChangedRows < 0 ? -1 : std::max(0, bottom - top);
    *image = kept;
    return DuplStatus::Ok;
}

// A count of 0 with true means nothing changed. With false the arguments are left untouched.
bool desktop_dxgi_manager::changedRows(int *first, int *count) const
{
    if (m_changedRows < 0)
        return false;
    *first = m_changedTop;
    *count = m_changedRows;
    return true;
}

Rect desktop_dxgi_manager::pointerArea(const Rect &desktop, int width, int height) const
{
    if (!m_pointer || !m_drawPointer)
        return Rect();
    const int x = m_pointer->frame.pointerX - desktop.left;
    const int y = m_pointer->frame.pointerY - desktop.top;
    // Spans both placements: a 32 x 32 shape at (100, 50) with hot spot (5, 7) gives {100, 50,
    // 137, 89}.
    Rect area{x, y, x + std::max(0, m_pointer->info.hotX) + m_pointer->info.width,
              y + std::max(0, m_pointer->info.hotY) + m_pointer->info.height};
    area.left = std::max(area.left, 0);
    area.top = std::max(area.top, 0);
    area.right = std::min(area.right, width);
    area.bottom = std::min(area.bottom, height);
    return area.isEmpty() ? Rect() : area;
}

void desktop_dxgi_manager::pointerRows(const Rect &desktop, int *top, int *bottom) const
{
    *top = *bottom = 0;
    if (!m_pointer || !m_drawPointer)
        return;
    // Wide enough for every way a shape is placed (at the pointer or at its hot spot).
    const int y = m_pointer->frame.pointerY - desktop.top;
    *top = y;
    *bottom = y + std::max(0, m_pointer->info.hotY) + m_pointer->info.height;
}

// After Ok the caller owes a releaseFrame. Trouble with the pointer never fails the frame, and a
// failed acquire leaves the stored damage and pointer record alone.
DuplStatus desktop_dxgi_manager::acquireFrame(desktop_dxgi_output &output, const platform::DuplOutputDesc &desc)
{
    platform::DuplFrameInfo info;
    const DuplStatus status = output.duplication->acquireNextFrame(kAcquireTimeoutMs, info);
    if (status != DuplStatus::Ok)
        return status;
    m_frameChangedTop = info.changedTop;
    m_frameChangedRows = info.changedRows;
    m_frameChangedRects = info.changedRects;
    // The record is left as it is, so among several outputs one that does not show the pointer
    // cannot overwrite the position given by the one that does.
    if (!info.pointerVisible)
        return DuplStatus::Ok;

    std::vector<uint8_t> shape(info.pointerShapeBufferSize);
    uint32_t required = 0;
    platform::DuplPointerShape shapeInfo;
    DuplStatus shapeStatus = output.duplication->pointerShape(shape.data(), uint32_t(shape.size()), &required,
                                                              shapeInfo);
    // The size announced with the frame was too small; required now tells the real one, and the
    // shape is asked for once more.
    if (shapeStatus == DuplStatus::MoreData) {
        shape.resize(required);
        shapeStatus = output.duplication->pointerShape(shape.data(), uint32_t(shape.size()), &required, shapeInfo);
    }
    if (shapeStatus != DuplStatus::Ok)
        return DuplStatus::Ok;
    // Cut to the bytes really delivered, because drawPointer checks the shape's rows against this
    // size.
    shape.resize(std::min<size_t>(shape.size(), required));
    const bool knownType = shapeInfo.type == platform::PointerMonochrome || shapeInfo.type == platform::PointerColor ||
                           shapeInfo.type == platform::PointerMaskedColor;
    // A shape that is refused does not clear the record: the earlier shape stays and only its
    // position is updated below.
    if (knownType && shapeInfo.width <= kMaxPointerSide && shapeInfo.height <= kMaxPointerSide) {
        auto record = std::make_unique<desktop_dxgi_pointer>();
        record->shape = std::move(shape);
        record->info = shapeInfo;
        record->frame = info;
        m_pointer = std::move(record);
    }
    if (m_pointer) {
        // Reported relative to the output, stored relative to the desktop: 10 on an output
        // starting at 1920 becomes 1930.
        m_pointer->frame.pointerX = info.pointerX + desc.desktop.left;
        m_pointer->frame.pointerY = info.pointerY + desc.desktop.top;
    }
    return DuplStatus::Ok;
}

void desktop_dxgi_manager::drawCursor(uint8_t *image, const Rect &desktop, const Rect &imageRect)
{
    if (!m_pointer || !m_drawPointer || !image)
        return;
    if (!dxgi_frame::drawPointer(image, desktop, imageRect, *m_pointer)) {
        QLOG_DEBUG() << "Cursor param error!";
    }
}
