// The one screen cast of the process, shared by the duplication and the
// screen-copy backends of a Wayland session: the portal session, its PipeWire
// stream, and the restore token kept between runs. The user is asked once; a
// refusal stands for the rest of the run, so no grabber asks again.
#pragma once

#include "platform/linux/pipewire_stream.h"
#include "platform/linux/portal_screencast.h"

#include <QString>

#include <memory>
#include <mutex>

namespace platform {
namespace wayland {

// Where the restore token is kept: a settings file of its own beside the log,
// outside the data folder that the HTTP server serves.
QString restoreTokenFile();
QString loadRestoreToken();
void saveRestoreToken(const QString &token);

class PortalCapture
{
public:
    enum class Result { ok, refused, unavailable, error };

    explicit PortalCapture(std::unique_ptr<ScreenCastPortal> portal = nullptr, int formatTimeoutMs = 5000);
    ~PortalCapture();

    // The process-wide instance on the session bus.
    static PortalCapture &instance();

    // Whether a screen cast can be had at all (PipeWire built in, a portal answering, not refused).
    bool usable();
    // The running stream; one is started (consent, or the stored token) when none runs or the last one ended.
    Result stream(std::shared_ptr<PipeWireStream> *stream);
    // The running stream, never starting one nor waiting for a question another
    // thread has put; null when there is none.
    std::shared_ptr<PipeWireStream> current();
    bool refused() const;

private:
    std::unique_ptr<ScreenCastPortal> m_portal;
    int m_formatTimeoutMs;
    // Held while a stream is asked for (the question may stay open for minutes).
    std::mutex m_askMutex;
    // Held only to read or change what follows.
    mutable std::mutex m_mutex;
    std::shared_ptr<PipeWireStream> m_stream;
    QString m_session;
    bool m_refused = false;
};

const char *toString(PortalCapture::Result result);

} // namespace wayland
} // namespace platform
