// The duplication grabber: hands out a new image only when the screen changed,
// its previous one again when nothing changed within 200 ms, and makes its
// duplication anew after any other failure. The pointer is always drawn.
#pragma once

#include "core/video/desktop_dxgi_manager.h"
#include "core/video/iscreengrabber.h"

class desktop_dxgicapture : public IScreenGrabber
{
public:
    // backend: the duplication to use (null: the platform's own).
    explicit desktop_dxgicapture(platform::Duplication *backend = nullptr);
    ~desktop_dxgicapture() override;

    unsigned char *grab() override;
    unsigned char *buffer() override { return m_buffer; }
    int bufferSize() override { return m_buffer ? m_width * m_height * 4 : 0; }
    void setDrawCursor(int) override {}
    bool changedRows(int *first, int *count) override;
    bool changedRects(std::vector<platform::Rect> *rects) override;
    void forgetContent() override
    {
        m_manager->forgetContent();
        m_wholeNext = true;
    }

private:
    // 0 when the buffer fits the desktop, -1 for an empty desktop, else the failure's code.
    int update_buffer_allocation();
    void replaceManager();

    platform::Duplication *m_backend;
    desktop_dxgi_manager *m_manager = nullptr;
    unsigned char *m_buffer = nullptr;
    int m_width = 0;
    int m_height = 0;
    bool m_firstFrame = true;
    int m_changedFirst = 0, m_changedCount = -1; // of the last image handed out; -1: unknown
    std::vector<platform::Rect> m_changedRects;  // the same where known (empty: whole rows)
    // The last image handed out: our buffer, or the duplication's own frame (no copy).
    unsigned char *m_image = nullptr;
    bool m_wholeNext = false; // the pipeline last took another image: the next one counts as all new
};
