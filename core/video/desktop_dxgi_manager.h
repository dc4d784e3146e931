// The duplication behind desktop_dxgicapture: duplicates the outputs of the
// desktop, assembles one new image of the selected outputs (turning rotated
// ones upright) and draws the pointer from the shape the duplication reports.
#pragma once

#include "platform/duplication.h"

#include <cstdint>
#include <memory>
#include <vector>

// One duplicated output.
struct desktop_dxgi_output
{
    std::unique_ptr<platform::DuplOutput> duplication;
};

// The last accepted pointer shape and where it is, in desktop coordinates.
struct desktop_dxgi_pointer
{
    std::vector<uint8_t> shape;
    platform::DuplPointerShape info;
    platform::DuplFrameInfo frame;
};

// The pure steps of assembling a frame, open to tests.
namespace dxgi_frame {

// Copies one output's frame into the image. dest is the output's place in the image
// (rows = its height, columns = its width), rowPixels the image's row length; the
// source rows are the output's own, src pitch in bytes. Unknown rotations copy nothing.
void copyRotated(const uint8_t *src, int srcPitch, int rotation, uint8_t *image, int rowPixels,
                 const platform::Rect &dest);

// Draws the pointer record into an image of the image rectangle's size whose top-left
// shows desktop's top-left. Returns false (nothing drawn) when a rectangle is empty.
bool drawPointer(uint8_t *image, const platform::Rect &desktop, const platform::Rect &imageRect,
                 const desktop_dxgi_pointer &pointer);

platform::Rect unite(const platform::Rect &a, const platform::Rect &b);

} // namespace dxgi_frame

class desktop_dxgi_manager
{
public:
    enum OutputMode { PrimaryOnly = 1, FirstSecondary = 2, AllOutputs = 3 };

    // backend: the duplication to use (null: the platform's own).
    explicit desktop_dxgi_manager(platform::Duplication *backend = nullptr);
    ~desktop_dxgi_manager();
    desktop_dxgi_manager(const desktop_dxgi_manager &) = delete;
    desktop_dxgi_manager &operator=(const desktop_dxgi_manager &) = delete;

    void setOutputMode(int mode) { m_outputMode = mode; }
    platform::DuplStatus init();
    // The union of the selected outputs on the desktop; empty when init failed.
    platform::DuplStatus GetOutputRect(platform::Rect &rect);
    // One new image of every selected output into buffer, laid out as target.
    platform::DuplStatus copyFrame(uint8_t *buffer, const platform::Rect &target);
    // The same without copying, where one upright output fills the target and the
    // duplication keeps its frame readable: *image is then that frame, with the pointer
    // drawn, valid until the next call. Unavailable (nothing acquired) where that cannot
    // be; buffer receives the frame should the duplication keep none after all.
    platform::DuplStatus frameInPlace(uint8_t *buffer, const platform::Rect &target, uint8_t **image);
    void setDrawPointer(bool draw) { m_drawPointer = draw; }
    // The rows of the buffer the last successful copyFrame changed; false: all of it.
    bool changedRows(int *first, int *count) const;
    // Where the duplication told more: the changed rectangles of the buffer, all within
    // those rows (empty: every column of those rows may have changed).
    const std::vector<platform::Rect> &changedRects() const { return m_changedRects; }
    // The buffer was written by someone else: the next copyFrame fills all of it.
    void forgetContent() { m_keptBuffer = nullptr; }

private:
    // The rows the pointer covers in the image (empty without a pointer to draw).
    void pointerRows(const platform::Rect &desktop, int *top, int *bottom) const;
    // The same as a rectangle, within the image's width and height.
    platform::Rect pointerArea(const platform::Rect &desktop, int width, int height) const;
    std::vector<desktop_dxgi_output *> selectedOutputs();
    platform::DuplStatus acquireFrame(desktop_dxgi_output &output, const platform::DuplOutputDesc &desc);
    void drawCursor(uint8_t *image, const platform::Rect &desktop, const platform::Rect &imageRect);

    platform::Duplication *m_backend;
    std::unique_ptr<platform::DuplDevice> m_device;
    std::vector<desktop_dxgi_output> m_outputs;
    bool m_initialised = false;
    int m_outputMode = AllOutputs;
    std::unique_ptr<desktop_dxgi_pointer> m_pointer;
    bool m_drawPointer = true;
    // What the last copyFrame left in which buffer, so that the next one copies only the
    // rows that changed (one upright output only).
    const uint8_t *m_keptBuffer = nullptr;
    int m_frameChangedTop = 0, m_frameChangedRows = -1; // of the output, as acquired
    std::vector<platform::Rect> m_frameChangedRects;     // the same, where the duplication knows them
    int m_pointerTop = 0, m_pointerBottom = 0;           // where the pointer was drawn last
    int m_changedTop = 0, m_changedRows = -1;            // of the buffer, by the last copy
    std::vector<platform::Rect> m_changedRects;
};
