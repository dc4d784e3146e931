/*
 * Takes the receiver's messages from a TCP socket in units of eight bytes, and either passes them
 * to the local service ports or decodes and injects them. The choice is made once, in the
 * constructor. The object lives on its own thread, so dataReceived2() runs in that thread's event
 * loop and leads through handleMessage() to one handler per message kind. The handlers take no
 * arguments: they read the message from m_message. Mouse positions go from the receiver's 1920 x
 * 1080 space to desktop pixels and then to the absolute scale used by sendMouse().
 */
#include "core/input/pointercontrl.h"
#include "core/input/desktop_mouse.h"
#include "core/input/keysymtable.h"
#include "logging/logger.h"
#include "platform/input.h"
#include "platform/threadstop.h"
#include "services/servicecontroller.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtEndian>

#include <cstdio>
#include <cstring>
#include <exception>

using Input = platform::Input;

namespace {

// A receiver position on the screen's 0..65535 absolute scale. Positions come
// from the network: computed in 64 bits and clamped to the screen, so a value
// far outside it neither overflows nor wraps.
int absoluteCoordinate(qint64 position, int size)
{
    // The size must be at least 2, which the mouse handlers check first, because the division is
    // by size - 1. With a size of 1920, position 1919 gives 65535, position 960 gives 32784, and
    // 5000 is clamped to 1919.
    const qint64 clamped = qBound<qint64>(0, position, size - 1);
    return int(clamped * 65535 / (size - 1));
}

} // namespace


pointercontrl::pointercontrl(const QString &address, const std::atomic<int> *streamStop)
    : m_address(new QString(address)), m_streamStop(streamStop)
{
    for (const KeysymRow &row : kKeysymTable) {
        m_virtualKeys.insert(row.keysym, row.virtualKey);
        m_extended.insert(row.keysym, row.extended);
    }
    {
        ServiceController service(QStringLiteral("Halvorne"));
        m_forward = service.isRunning();
    }
    QLOG_DEBUG() << "RemoteControlService is running..." << m_forward;
    m_socket = new QTcpSocket;
    // With the object on its own thread, the readyRead() slot runs there and not on the creator's
    // thread. Both moves come before start(), while the creator still owns the objects and run()
    // cannot yet touch the socket.
    moveToThread(this);
    m_socket->moveToThread(this);
    start(QThread::InheritPriority);
}

pointercontrl::~pointercontrl()
{
    // The flag goes first: quit() only ends the event loop, while the flag also ends the wait in
    // prepareTouch() and the read loop. The address is deleted after wait() because run() reads
    // it.
    m_stopping.store(1);
    quit();
    wait();
    delete m_address;
    qDebug("pointercontrl::~pointercontrl");
}

void pointercontrl::setDesktopMouse(desktop_mouse *mouse)
{
    // sendMouse() holds the same lock while it uses the pointer, so once this returns the channel
    // no longer touches the previous sender.
    QMutexLocker lock(&m_mouseLock);
    m_mouse = mouse;
}

void pointercontrl::run()
{
    qDebug("pointcontrl run ....\n");
    try {
        platform::ThreadStop stop(&m_stopping);
        // Made here and not in the constructor, so that it belongs to the thread that uses it.
        m_forwardSocket = new QUdpSocket;
        m_socket->setReadBufferSize(kReadBufferBytes);
        m_socket->connectToHost(*m_address, kInputPort, QIODevice::ReadWrite);
        // The desktop may ask its user first, in an event loop of this thread: what the
        // receiver sends meanwhile waits in the socket, and is read, in order, after.
        prepareTouch();
        connect(m_socket, SIGNAL(readyRead()), this, SLOT(dataReceived2()));
        // Data that came during prepareTouch() has already raised its readyRead() with nobody
        // connected. Without this call it would lie there until the receiver sent something more.
        if (!halted())
            dataReceived2();
        exec();
    } catch (...) {
        QLOG_ERROR() << QString::asprintf("(%p): an uncatched exception occured in the thread", this);
    }
    // Both sockets are closed and deleted on the thread they belong to, before it ends.
    m_socket->close();
    delete m_socket;
    m_socket = nullptr;
    delete m_forwardSocket;
    m_forwardSocket = nullptr;
    // When forwarding, this channel has injected nothing that would need resetting.
    if (!m_forward)
        platform::input().reset();
    QLOG_DEBUG() << QString::asprintf("pointercontrl (%p): thread stopped", this);
}

void pointercontrl::dataReceived2()
{
    try {
        // Only whole messages: a partial tail stays in the socket for the next read.
        // A stop is looked at before each one, so that it is never behind a backlog.
        while (!halted() && m_socket->bytesAvailable() >= 8) {
            uchar message[8];
            if (m_socket->read(reinterpret_cast<char *>(message), 8) != 8)
                break;
            handleMessage(message);
        }
    } catch (const std::exception &) {
        qDebug("dataReceived2 error");
    } catch (...) {
        qDebug("dataReceived2 error");
    }
}

void pointercontrl::handleMessage(const uchar message[8])
{
    memcpy(m_message, message, sizeof m_message);
    // The service gets the message as it came, one datagram to each port on the loopback address,
    // and nothing is decoded here.
    if (m_forward) {
        for (quint16 port : kServicePorts)
            m_forwardSocket->writeDatagram(reinterpret_cast<const char *>(m_message), 8,
                                           QHostAddress(QHostAddress::LocalHost), port);
        return;
    }
    // Byte 0 is the kind; the handlers for touch, keys and mouse take the action from byte 1.
    // Unknown kinds are ignored.
    switch (m_message[0]) {
    case 2: touchMessage(); break;
    case 3: characterMessage(); break;
    case 4: keyMessage(); break;
    case 5: mouseMessage(); break;
    case 6: mouseMessageLittleEndian(); break;
    default: break;
    }
}

bool pointercontrl::halted() const
{
    // Either flag is enough; without a stream flag only the channel's own counts.
    return m_stopping.load() != 0 || (m_streamStop && m_streamStop->load() != 0);
}

QRect pointercontrl::screen()
{
    return platform::input().screenRect();
}

void pointercontrl::sendMouse(unsigned flags, int ax, int ay, int wheel)
{
    {
        QMutexLocker lock(&m_mouseLock);
        if (m_mouse) {
            // The cursor sender is paused before the press is injected. A click that carries both
            // down and up pauses and resumes it in this one call, so it is left running.
            if (flags & Input::kButtonDown)
                m_mouse->pauseSendMouse(true);
            if (flags & Input::kButtonUp)
                m_mouse->pauseSendMouse(false);
        }
    }
    platform::input().mouse(flags | Input::Absolute, ax, ay, wheel);
}

void pointercontrl::characterMessage()
{
    std::fputs("unicode\n", stdout);
    std::fflush(stdout);
    // Bytes 6 and 7 hold one UTF-16 unit, which is pressed and released at once; a character
    // outside the basic plane therefore takes two messages.
    const char16_t unit = qFromBigEndian<quint16>(m_message + 6);
    Input &input = platform::input();
    input.unicode(unit, false);
    input.unicode(unit, true);
}

void pointercontrl::keyMessage()
{
    std::fputs("keyboard\n", stdout);
    std::fflush(stdout);
    const quint32 keysym = qFromBigEndian<quint32>(m_message + 4);
    const bool down = m_message[1] != 0;
    Input &input = platform::input();
    int virtualKey = 0;
    bool extended = false;
    // In these two ranges a keysym equals the Latin-1 code of its character, so it can be looked
    // up as a character: 65 is "A". Other keysyms go through the table, and those without a row
    // are dropped.
    if ((keysym >= 32 && keysym <= 126) || (keysym >= 160 && keysym <= 255)) {
        virtualKey = input.virtualKeyForChar(char16_t(keysym));
        // A character no key of the keymap makes is dropped rather than typed as some other key.
        if (virtualKey < 0)
            return;
        // Only the low byte is the key; whatever the lookup reports above it is not injected.
        virtualKey &= 0xFF;
    } else {
        const auto it = m_virtualKeys.constFind(keysym);
        if (it == m_virtualKeys.constEnd())
            return;
        virtualKey = it.value();
        extended = m_extended.value(keysym) != 0;
    }
    input.key(virtualKey, extended, !down);
}

void pointercontrl::mouseMessageLittleEndian()
{
    const QRect desktop = screen();
    const int W = desktop.width(), H = desktop.height();
    // Also keeps absoluteCoordinate() from dividing by zero.
    if (W < 2 || H < 2)
        return; // no desktop to map onto
    const int x = qFromLittleEndian<quint16>(m_message + 2);
    const int y = qFromLittleEndian<quint16>(m_message + 4);
    const int wheel = qFromLittleEndian<qint16>(m_message + 6);
    // Rounded to the nearest pixel: x = 101 on a 2560 wide desktop is 134.67 and becomes 135.
    const qint64 px = qint64(double(x) * double(W) / 1920.0 + 0.5);
    const qint64 py = qint64(double(y) * double(H) / 1080.0 + 0.5);
    const int ax = absoluteCoordinate(px, W);
    const int ay = absoluteCoordinate(py, H);
    // Each action carries the move too, so buttons and wheel act at the position in the message.
    unsigned flags = Input::MouseMove;
    int data = 0;
    switch (m_message[1]) {
    case 0: flags |= Input::LeftDown; break;
    case 1: flags |= Input::LeftUp; break;
    case 2: break;
    // Actions 3 and 16 both turn the wheel, in opposite directions: an amount of 120 is injected
    // as -120 here and as 120 there.
    case 3: flags |= Input::Wheel; data = -wheel; break;
    case 4: flags |= Input::RightDown; break;
    case 8: flags |= Input::RightUp; break;
    case 16: flags |= Input::Wheel; data = wheel; break;
    default: return;
    }
    sendMouse(flags, ax, ay, data);
}

void pointercontrl::mouseMessage()
{
    const QRect desktop = screen();
    const int W = desktop.width(), H = desktop.height();
    if (W < 2 || H < 2)
        return;
    const int x = qFromBigEndian<quint16>(m_message + 2);
    const int y = qFromBigEndian<quint16>(m_message + 4);
    const int wheel = qFromBigEndian<qint16>(m_message + 6);
    // Integer division cuts the fraction off, unlike the little-endian variant: x = 101 on a 2560
    // wide desktop becomes 134.
    const qint64 px = qint64(W) * x / 1920;
    const qint64 py = qint64(H) * y / 1080;
    const int ax = absoluteCoordinate(px, W);
    const int ay = absoluteCoordinate(py, H);
    const int action = m_message[1];
    // A running slide show gives the actions other meanings, so the switch below is not reached.
    if (isSlideShow()) {
        mouseSlideShow(action, ax, ay);
        return;
    }
    unsigned flags = 0;
    int data = 0;
    // The numbers do not mean what they mean in the little-endian message: 0 releases the left
    // button here and presses it there. Actions 2, 4 and 5 are whole clicks in one message.
    switch (action) {
    case 0: flags = Input::MouseMove | Input::LeftUp; break;
    case 1: flags = Input::LeftDown; break;
    case 2: flags = Input::MiddleDown | Input::MiddleUp; break;
    case 3: flags = Input::MouseMove; break;
    case 4: flags = Input::RightDown | Input::RightUp; break;
    case 5: flags = Input::LeftDown | Input::LeftUp; break;
    // The amount is scaled by 25, with the sign set by the action: 4 gives 100 for action 8 and
    // -100 for action 16.
    case 8: flags = Input::Wheel; data = 25 * wheel; break;
    case 16: flags = Input::Wheel; data = -25 * wheel; break;
    default: return;
    }
    sendMouse(flags, ax, ay, data);
    // Kept on the absolute scale for mouseSlideShow(), which compares a release with the last
    // press, even when the show came up between the two.
    if (action == 1) {
        m_lastX = ax;
        m_lastY = ay;
    }
}
