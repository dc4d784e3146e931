/*
 * Runs a paced loop that reads the screen size and the cursor, builds a packet with datagram() and
 * sends it to the receiver. Pausing and stopping come from other threads: pausing only flips an
 * atomic flag that the loop reads on each pass, while stopping ends the loop itself. The last
 * mapped position lives in the loop's own variables, so it starts at 0, 0 with each run.
 */
#include "core/input/desktop_mouse.h"
#include "logging/log_printf.h"
#include "platform/clock.h"
#include "platform/pointer.h"
#include "platform/screen.h"

#include <QHostAddress>
#include <QUdpSocket>
#include <QtEndian>

namespace {
constexpr uint32_t kIntervalMs = 16;
}

desktop_mouse::desktop_mouse(const QString &address) : m_address(address) {}

desktop_mouse::~desktop_mouse()
{
    // The loop calls runnable(), which is ours: it must end before this part of the object goes.
    stop();
}

void desktop_mouse::startSendMouse()
{
    log_printf("desktop_mouse startSendMouse begin \n");
    start();
    log_printf("desktop_mouse startSendMouse over \n");
}

void desktop_mouse::stopSendMouse()
{
    log_printf("desktop_mouse stopSendMouse begin\n");
    stop();
    log_printf("desktop_mouse stopSendMouse over  \n");
}

void desktop_mouse::pauseSendMouse(bool pause)
{
    m_paused.store(pause);
}

QByteArray desktop_mouse::datagram(bool hasCursor, int x, int y, const QSize &screen, int *lastX, int *lastY)
{
    // Adding 0.5 before the cast rounds to the nearest unit: x = 1001 on a 2560 wide screen gives
    // 750.75, sent as 751.
    if (hasCursor && screen.width() > 0 && screen.height() > 0) {
        *lastX = int(float(x) * 1920.0f / float(screen.width()) + 0.5f);
        *lastY = int(float(y) * 1080.0f / float(screen.height()) + 0.5f);
    }
    // Only the first 16 bytes are filled below; the rest stay zero.
    QByteArray out(32, '\0');
    uchar *p = reinterpret_cast<uchar *>(out.data());
    qToLittleEndian<quint32>(0x2929, p);
    qToLittleEndian<quint32>(hasCursor ? 1 : 0, p + 4);
    qToLittleEndian<qint32>(*lastX, p + 8);
    qToLittleEndian<qint32>(*lastY, p + 12);
    return out;
}

void desktop_mouse::runnable()
{
    QUdpSocket socket;
    const QHostAddress destination(m_address);
    // One interval in the past, so that the first packet goes out without a wait.
    uint32_t previous = platform::tickCount() - kIntervalMs;
    int lastX = 0, lastY = 0;
    while (isRunning()) {
        const uint32_t elapsed = platform::ticksSince(previous, platform::tickCount());
        if (elapsed < kIntervalMs)
            platform::sleepMs(kIntervalMs - elapsed);
        const platform::ScreenSize screen = platform::screen().primarySize();
        platform::Pointer::State pointer;
        const bool hasCursor = platform::pointer().state(&pointer) == platform::Pointer::Result::ok &&
                               pointer.hasCursor;
        // Built even while paused, so that lastX and lastY keep following the cursor.
        const QByteArray packet = datagram(hasCursor, pointer.position.x(), pointer.position.y(),
                                           QSize(screen.width, screen.height), &lastX, &lastY);
        if (!m_paused.load()) {
            socket.writeDatagram(packet, destination, kPort);
            socket.flush();
        }
        // Taken after the send: the next wait counts from here, and the time a pass takes adds to
        // the 16 ms.
        previous = platform::tickCount();
    }
}
