// The plain grabber: a full copy of the primary monitor on every call, with the
// cursor drawn in. Its size is fixed when it is made; the video pipeline makes
// a new one when the screen size changes.
#pragma once

#include "core/video/iscreengrabber.h"
#include "platform/screencopy.h"

#include <memory>

class desktop_dccapture : public IScreenGrabber
{
public:
    // factory: where the screen is read from (null: the platform's own).
    explicit desktop_dccapture(platform::ScreenCopyFactory *factory = nullptr);
    ~desktop_dccapture() override;

    unsigned char *grab() override;
    unsigned char *buffer() override { return m_buffer; }
    int bufferSize() override { return m_buffer ? m_width * m_height * 4 : 0; }
    void setDrawCursor(int draw) override { m_drawCursor = draw; }

private:
    std::unique_ptr<platform::ScreenCopy> m_screen;
    int m_x = 0;
    int m_y = 0;
    int m_width = 0;
    int m_height = 0;
    unsigned char *m_buffer = nullptr;
    int m_drawCursor = 1;
};
