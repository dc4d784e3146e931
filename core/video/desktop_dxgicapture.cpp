#include "core/video/desktop_dxgicapture.h"
#include "logging/logger.h"

using platform::DuplStatus;

namespace {
// update_buffer_allocation's answer for a desktop without any area.
const int kEmptyRect = -1;
// The primary monitor only: the plain grabber and the input channel use the same rectangle,
// and a desktop of one monitor is the same either way.
const int kOutputMode = desktop_dxgi_manager::PrimaryOnly;
} // namespace

desktop_dxgicapture::desktop_dxgicapture(platform::Duplication *backend) : m_backend(backend)
{
    m_manager = new desktop_dxgi_manager(m_backend);
    m_manager->setOutputMode(kOutputMode);
}

desktop_dxgicapture::~desktop_dxgicapture()
{
    delete m_manager;
    delete[] m_buffer;
}

void desktop_dxgicapture::replaceManager()
{
    m_image = nullptr; // it may have lived in the old duplication
    delete m_manager;
    m_manager = new desktop_dxgi_manager(m_backend);
    m_manager->setOutputMode(kOutputMode);
}

int desktop_dxgicapture::update_buffer_allocation()
{
    platform::Rect rect;
    const DuplStatus status = m_manager->GetOutputRect(rect);
    if (status != DuplStatus::Ok) {
        QLOG_DEBUG() << int(status) << platform::duplStatusText(status) << "GetOutputRect...failed ";
        return int(status);
    }
    if (rect.isEmpty())
        return kEmptyRect;
    if (rect.width() == m_width && rect.height() == m_height && m_buffer)
        return 0;
    delete[] m_buffer;
    m_buffer = nullptr;
    m_width = rect.width();
    m_height = rect.height();
    QLOG_DEBUG() << "Capture " << m_width << " x " << m_height;
    m_buffer = new unsigned char[size_t(m_width) * m_height * 4]();
    m_image = nullptr;
    m_manager->forgetContent();
    return 0;
}

bool desktop_dxgicapture::changedRows(int *first, int *count)
{
    if (m_changedCount < 0)
        return false;
    *first = m_changedFirst;
    *count = m_changedCount;
    return true;
}

bool desktop_dxgicapture::changedRects(std::vector<platform::Rect> *rects)
{
    if (m_changedCount <= 0 || m_changedRects.empty())
        return false;
    *rects = m_changedRects;
    return true;
}

unsigned char *desktop_dxgicapture::grab()
{
    const int sized = update_buffer_allocation();
    if (sized != 0) {
        QLOG_DEBUG() << "update_buffer_allocation err " << sized;
        replaceManager();
        return nullptr;
    }
    platform::Rect rect;
    if (m_manager->GetOutputRect(rect) != DuplStatus::Ok) {
        replaceManager();
        return nullptr;
    }
    // Straight from where the duplication keeps its frame when it can, else copied into our buffer.
    uint8_t *image = nullptr;
    DuplStatus copied = m_manager->frameInPlace(m_buffer, rect, &image);
    if (copied == DuplStatus::Unavailable) {
        copied = m_manager->copyFrame(m_buffer, rect);
        image = m_buffer;
    }
    m_changedCount = -1;
    m_changedRects.clear();
    switch (copied) {
    case DuplStatus::Ok:
        if (!m_manager->changedRows(&m_changedFirst, &m_changedCount) || m_wholeNext)
            m_changedCount = -1;
        else
            m_changedRects = m_manager->changedRects();
        m_wholeNext = false;
        m_image = image;
        if (m_firstFrame) {
            // The very first duplicated image is never used.
            m_firstFrame = false;
            return nullptr;
        }
        return m_image;
    case DuplStatus::Timeout:
    case DuplStatus::AccessDenied:
        // Nothing new, or not now: the receiver keeps getting the last picture.
        m_changedFirst = 0;
        m_changedCount = m_wholeNext ? -1 : 0;
        m_wholeNext = false;
        return m_image ? m_image : m_buffer;
    default:
        QLOG_DEBUG() << "copyFrame failed:" << platform::duplStatusText(copied);
        replaceManager();
        return nullptr;
    }
}
