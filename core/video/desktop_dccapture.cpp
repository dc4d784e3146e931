#include "core/video/desktop_dccapture.h"
#include "core/codec/cursor_draw.h"
#include "logging/logger.h"

desktop_dccapture::desktop_dccapture(platform::ScreenCopyFactory *factory)
{
    m_screen = factory ? factory->open(0) : platform::openScreenCopy(0);
    // The primary monitor with its offset: the input channel maps the receiver's touches onto
    // the same rectangle, so what the receiver sees is what it drives.
    const platform::ScreenRect rect = platform::screen().primaryRect();
    m_x = rect.x;
    m_y = rect.y;
    m_width = rect.width;
    m_height = rect.height;
    if (m_width > 0 && m_height > 0)
        m_buffer = new unsigned char[size_t(m_width) * m_height * 4]();
    m_drawCursor = 1;
}

desktop_dccapture::~desktop_dccapture()
{
    QLOG_DEBUG() << "desktop_dccapture::~desktop_dccapture";
    delete[] m_buffer;
}

unsigned char *desktop_dccapture::grab()
{
    if (!m_screen || !m_buffer || !m_screen->copyArea(m_buffer, m_x, m_y, m_width, m_height)) {
        QLOG_DEBUG() << "GetDIBits failed...";
        return nullptr;
    }
    if (m_drawCursor) {
        platform::CursorImage cursor;
        // Like the system's icon drawing: the image's top-left at the pointer, nothing left of or above the screen.
        // The cursor comes in screen coordinates; the picture starts at the monitor's corner.
        const bool have = m_screen->cursor(cursor);
        cursor.x -= m_x;
        cursor.y -= m_y;
        if (have && cursor.x >= 0 && cursor.y >= 0 &&
            cursor.pixels.size() >= size_t(cursor.width) * size_t(cursor.height))
            cursor_draw::blendArgb(m_buffer, m_width, m_height, cursor.x, cursor.y, cursor.pixels.data(),
                                   cursor.width, cursor.height, cursor.width);
    }
    return m_buffer;
}
