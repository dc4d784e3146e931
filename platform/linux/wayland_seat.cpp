/*
 * Tells which input devices the compositor's seat has, over a private Wayland connection. The
 * constructor connects, binds a seat and waits for its capabilities; has() then makes a round
 * trip, during which waiting events update m_capabilities, before it reads the mask. Nothing reads
 * the connection between calls. A failed round trip closes it for good, and from then on the
 * answer is unknown, as it is when built without the Wayland client library.
 */
#include "platform/linux/wayland_seat.h"
#include "logging/logger.h"

#ifdef TELVANO_HAVE_WAYLAND_CLIENT
#include <wayland-client.h>

#include <poll.h>

#include <QElapsedTimer>

#include <cstring>
#endif

namespace platform {
namespace wayland {

namespace {

#ifdef TELVANO_HAVE_WAYLAND_CLIENT
class DisplaySeatWatch : public SeatWatch
{
public:
    DisplaySeatWatch()
    {
        m_display = wl_display_connect(nullptr);
        if (!m_display) {
            QLOG_WARN() << "no Wayland display to watch the seat on";
            return;
        }
        m_registry = wl_display_get_registry(m_display);
        // The listeners keep this pointer, so the object must stay at its address while connected.
        wl_registry_add_listener(m_registry, &kRegistryListener, this);
        // The first round trip lists the globals, the second brings the seat's capabilities.
        if (!roundtrip() || !m_seat || !roundtrip())
            disconnect();
    }
    ~DisplaySeatWatch() override { disconnect(); }

    Presence has(Device device) override
    {
        if (!m_display)
            return Presence::unknown;
        if (!roundtrip()) {
            disconnect();
            return Presence::unknown;
        }
        // With a mask of pointer and keyboard (1 | 2 = 3), asking for touch (4) gives 0, hence
        // absent.
        const uint32_t wanted = device == Device::keyboard  ? WL_SEAT_CAPABILITY_KEYBOARD
                                : device == Device::pointer ? WL_SEAT_CAPABILITY_POINTER
                                                            : WL_SEAT_CAPABILITY_TOUCH;
        return (m_capabilities & wanted) ? Presence::present : Presence::absent;
    }

private:
    // A round trip that gives up on a compositor that does not answer.
    bool roundtrip()
    {
        bool done = false;
        wl_callback *sync = wl_display_sync(m_display);
        wl_callback_add_listener(sync, &kSyncListener, &done);
        QElapsedTimer timer;
        timer.start();
        bool ok = true;
        while (ok && !done) {
            // Non-zero means events are already queued; they must be dispatched before a read can
            // be prepared, so the loop goes round again.
            if (wl_display_prepare_read(m_display) != 0) {
                ok = wl_display_dispatch_pending(m_display) >= 0;
                continue;
            }
            // Requests are only buffered until flushed; without this the compositor would not see
            // the sync and poll would run into the time limit.
            wl_display_flush(m_display);
            pollfd p{wl_display_get_fd(m_display), POLLIN, 0};
            // The limit covers the whole round trip, not one poll: after 300 ms of other events,
            // 700 ms are left.
            const int left = kRoundTripMs - int(timer.elapsed());
            if (left <= 0 || ::poll(&p, 1, left) <= 0) {
                // A prepared read must end in a read or a cancel, or other readers of the display
                // would hang.
                wl_display_cancel_read(m_display);
                ok = false;
                break;
            }
            ok = wl_display_read_events(m_display) >= 0 && wl_display_dispatch_pending(m_display) >= 0;
        }
        // syncDone destroys the callback itself, so this is for one that has not fired; left
        // alive, it could later write to done after this frame is gone.
        if (!done)
            wl_callback_destroy(sync);
        if (!ok) {
            QLOG_WARN() << "the Wayland display did not answer about its seat";
        }
        return ok;
    }

    // Proxies go before the connection they belong to. The nulls let the destructor call this
    // again after a failure.
    void disconnect()
    {
        if (m_seat)
            wl_seat_destroy(m_seat);
        if (m_registry)
            wl_registry_destroy(m_registry);
        if (m_display)
            wl_display_disconnect(m_display);
        m_seat = nullptr;
        m_registry = nullptr;
        m_display = nullptr;
    }

    static void global(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t)
    {
        auto *self = static_cast<DisplaySeatWatch *>(data);
        // The first seat announced is used and later ones are ignored.
        if (!self->m_seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
            self->m_seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
            wl_seat_add_listener(self->m_seat, &kSeatListener, self);
        }
    }
    static void globalRemove(void *, wl_registry *, uint32_t) {}
    static void syncDone(void *data, wl_callback *callback, uint32_t)
    {
        *static_cast<bool *>(data) = true;
        wl_callback_destroy(callback);
    }
    static void capabilities(void *data, wl_seat *, uint32_t caps) { static_cast<DisplaySeatWatch *>(data)->m_capabilities = caps; }

    static constexpr wl_registry_listener kRegistryListener = {global, globalRemove};
    // The seat is bound at version 1, which has no name event, so that handler may be null.
    static constexpr wl_seat_listener kSeatListener = {capabilities, nullptr};
    static constexpr wl_callback_listener kSyncListener = {syncDone};
    static constexpr int kRoundTripMs = 1000;

    wl_display *m_display = nullptr;
    wl_registry *m_registry = nullptr;
    wl_seat *m_seat = nullptr;
    uint32_t m_capabilities = 0;
};
#else
class NoSeatWatch : public SeatWatch
{
public:
    Presence has(Device) override { return Presence::unknown; }
};
#endif

} // namespace

std::unique_ptr<SeatWatch> makeSeatWatch()
{
#ifdef TELVANO_HAVE_WAYLAND_CLIENT
    return std::make_unique<DisplaySeatWatch>();
#else
    return std::make_unique<NoSeatWatch>();
#endif
}

} // namespace wayland
} // namespace platform
