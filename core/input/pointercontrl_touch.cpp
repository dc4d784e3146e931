// The touch half of the input channel: two-finger touch injection, and the
// slide show mode in which taps become clicks and two extra actions step
// the slides with the arrow keys.
#include "core/input/pointercontrl.h"
#include "platform/input.h"
#include "platform/windowinfo.h"

#include <QtEndian>

#include <cstdio>
#include <cstdlib>

using Input = platform::Input;
using Touch = platform::Touch;
using WindowInfo = platform::WindowInfo;

namespace {
constexpr int kPressure = 320;
constexpr int kSlideShowPressure = 32000;
} // namespace

void pointercontrl::prepareTouch()
{
    m_touchAvailable = 0;
    QString reason;
    if (platform::touch().initialize(2, screen().size(), &reason) != Touch::Result::ok) {
        qDebug("Touch Injection API unavailable! (%s)", qPrintable(reason));
        return;
    }
    m_contacts[0] = Touch::Contact();
    m_contacts[1] = Touch::Contact();
    m_touchAvailable = 1;
}

void pointercontrl::placeContact(int index, int x, int y, int pressure)
{
    Touch::Contact &c = m_contacts[index];
    c.id = index;
    c.location = QPoint(x, y);
    c.contactArea = QRect(QPoint(x - 2, y - 2), QPoint(x + 2, y + 2));
    c.orientation = 90;
    c.pressure = pressure;
}

void pointercontrl::injectContacts(int count)
{
    if (!m_touchAvailable)
        return;
    // A refused frame (an up for a finger already up) is expected now and then.
    platform::touch().inject(QVector<Touch::Contact>(m_contacts, m_contacts + count));
}

void pointercontrl::arrowKey(int virtualKey)
{
    // The navigation arrow, not its keypad twin: with Num Lock on that one types a digit.
    Input &input = platform::input();
    input.key(virtualKey, true, false);
    input.key(virtualKey, true, true);
}

bool pointercontrl::isSlideShow()
{
    WindowInfo &desktop = platform::windowInfo();
    WindowInfo::WindowId window = 0;
    if (desktop.foregroundWindow(&window) != WindowInfo::Result::ok)
        return false;
    QString name;
    const WindowInfo::Result named = desktop.processName(window, &name);
    if (named == WindowInfo::Result::error)
        std::fputs("!!! Failed to gather information on system processes! \n", stdout);
    if (named != WindowInfo::Result::ok || name.toLocal8Bit() != QByteArray("POWERPNT.EXE"))
        return false;
    // The show hides the cursor or keeps the standard one; a cursor of its own means a drawing tool.
    WindowInfo::Cursor cursor;
    if (desktop.cursor(&cursor) == WindowInfo::Result::ok && cursor.handle && cursor.showing && !cursor.fromModule)
        return false;
    QRect rect;
    if (desktop.windowRect(window, &rect) != WindowInfo::Result::ok)
        return false;
    return rect == screen();
}

void pointercontrl::touchMessage()
{
    const QRect desktop = screen();
    const int x = qFromBigEndian<quint16>(m_message + 2);
    const int y = qFromBigEndian<quint16>(m_message + 4);
    const quint16 px = quint16(int(x * desktop.width() / 1920.0 + 0.5));
    const quint16 py = quint16(int(y * desktop.height() / 1080.0 + 0.5));
    if (isSlideShow())
        touchSlideShow(m_message[1], px, py);
    else
        touchNormal(m_message[1], px, py);
}

void pointercontrl::touchNormal(int action, int px, int py)
{
    Touch::Contact &first = m_contacts[0];
    Touch::Contact &second = m_contacts[1];
    switch (action) {
    case 0: // first finger down; whatever was still down is lifted first
        first.flags = Touch::kUp;
        if (m_twoFinger) {
            second.flags = Touch::kUp;
            injectContacts(2);
            m_twoFinger = false;
        } else {
            injectContacts(1);
        }
        placeContact(0, px, py, kPressure);
        first.flags = Touch::kDown;
        injectContacts(1);
        first.flags = Touch::kUpdate;
        injectContacts(1);
        break;
    case 1: // first finger up; after a two-finger gesture both are up already
        if (m_twoFinger) {
            m_twoFinger = false;
        } else {
            first.flags = Touch::kUp;
            injectContacts(1);
        }
        break;
    case 2: // second finger down
        second = Touch::Contact();
        placeContact(1, px, py, kPressure);
        second.flags = Touch::kDown;
        injectContacts(2);
        m_twoFinger = true;
        break;
    case 3: // both up
        first.flags = Touch::kUp;
        second.flags = Touch::kUp;
        injectContacts(2);
        break;
    case 4: // first finger moves
        first.location = QPoint(px, py);
        if (!m_twoFinger) {
            first.flags = Touch::kUpdate;
            injectContacts(1);
        }
        break;
    case 5: // second finger moves
        second.location = QPoint(px, py);
        first.flags = Touch::kUpdate;
        second.flags = Touch::kUpdate;
        injectContacts(2);
        break;
    default:
        break;
    }
}

void pointercontrl::touchSlideShow(int action, int px, int py)
{
    Touch::Contact &first = m_contacts[0];
    switch (action) {
    case 0:
        first.flags = Touch::kUp;
        injectContacts(1);
        placeContact(0, px, py, kSlideShowPressure);
        m_lastX = px;
        m_lastY = py;
        break;
    case 1:
        // Only a tap becomes a click; a swipe is left to actions 6 and 7.
        if (std::abs(px - m_lastX) <= 4 && std::abs(py - m_lastY) <= 4) {
            first.flags = Touch::kDown;
            injectContacts(1);
            first.flags = Touch::kUp;
            injectContacts(1);
        }
        break;
    case 6: arrowKey(platform::vk::left); break;
    case 7: arrowKey(platform::vk::right); break;
    default: break;
    }
}

void pointercontrl::mouseSlideShow(int action, int ax, int ay)
{
    switch (action) {
    case 0:
        if (std::abs(ax - m_lastX) < 600 && std::abs(ay - m_lastY) < 600)
            sendMouse(Input::LeftDown | Input::LeftUp, ax, ay, 0);
        break;
    case 1:
        sendMouse(0, ax, ay, 0);
        m_lastX = ax;
        m_lastY = ay;
        break;
    case 2: sendMouse(Input::MiddleDown | Input::MiddleUp, ax, ay, 0); break;
    case 3: sendMouse(Input::MouseMove, ax, ay, 0); break;
    case 4: sendMouse(Input::RightDown | Input::RightUp, ax, ay, 0); break;
    case 5: sendMouse(Input::LeftDown | Input::LeftUp, ax, ay, 0); break;
    case 8:
    case 16: sendMouse(Input::Wheel, ax, ay, 0); break;
    case 11: arrowKey(platform::vk::left); break;
    case 12: arrowKey(platform::vk::right); break;
    default: break;
    }
}
