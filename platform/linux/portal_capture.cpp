/*
 * Keeps one screen-cast stream running for the process and hands it out as a shared_ptr. stream()
 * returns the live one; otherwise it closes the old session, starts the portal with the stored
 * token, saves the token that comes back and opens the granted node. A refusal sets a flag that is
 * not cleared again, so later calls return before reaching the portal. Where both mutexes are
 * held, m_askMutex is taken first.
 */
#include "platform/linux/portal_capture.h"
#include "logging/logger.h"
#include "logging/statefolder.h"

#include <QDir>
#include <QFile>
#include <QSettings>

namespace platform {
namespace wayland {

namespace {
const char *kTokenKey = "screencast/restore_token";
}

QString restoreTokenFile()
{
    return Logging::stateFolderPath() + QStringLiteral("/screencast.ini");
}

QString loadRestoreToken()
{
    // A missing file or key gives an empty string, which stream() passes on as no token.
    QSettings settings(restoreTokenFile(), QSettings::IniFormat);
    return settings.value(QString::fromLatin1(kTokenKey)).toString();
}

void saveRestoreToken(const QString &token)
{
    const QString file = restoreTokenFile();
    QDir().mkpath(QFileInfo(file).absolutePath());
    {
        // The settings object lives in a scope of its own: sync() writes the file, and the object
        // is gone before the permissions are set on it.
        QSettings settings(file, QSettings::IniFormat);
        if (token.isEmpty())
            settings.remove(QString::fromLatin1(kTokenKey));
        else
            settings.setValue(QString::fromLatin1(kTokenKey), token);
        settings.sync();
    }
    // The token lets this user's programs cast the screen without asking: for the owner's eyes only.
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
}

const char *toString(PortalCapture::Result result)
{
    switch (result) {
    case PortalCapture::Result::ok: return "ok";
    case PortalCapture::Result::refused: return "refused";
    case PortalCapture::Result::unavailable: return "unavailable";
    case PortalCapture::Result::error: return "error";
    }
    return "?";
}

PortalCapture::PortalCapture(std::unique_ptr<ScreenCastPortal> portal, int formatTimeoutMs)
    : m_portal(portal ? std::move(portal) : std::make_unique<ScreenCastPortal>()), m_formatTimeoutMs(formatTimeoutMs)
{
}

PortalCapture::~PortalCapture()
{
    // Drops this object's share of the stream before closing its session; a caller still holding
    // the shared_ptr keeps the stream object alive.
    m_stream.reset();
    if (!m_session.isEmpty())
        m_portal->closeSession(m_session);
}

PortalCapture &PortalCapture::instance()
{
    static PortalCapture capture;
    return capture;
}

bool PortalCapture::usable()
{
    if (!pipeWireBuilt())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_refused)
            return false;
        // A live stream answers at once; the portal is asked only after the lock is released, so
        // current() and refused() need not wait for it.
        if (m_stream && !m_stream->ended())
            return true;
    }
    return m_portal->available();
}

bool PortalCapture::refused() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refused;
}

std::shared_ptr<PipeWireStream> PortalCapture::current()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An ended stream stays in m_stream here; stream() clears it together with its session.
    if (m_stream && m_stream->ended())
        return nullptr;
    return m_stream;
}

PortalCapture::Result PortalCapture::stream(std::shared_ptr<PipeWireStream> *out)
{
    // One question at a time; the state has a lock of its own, so that a look at the
    // running stream never waits for the user's answer.
    std::lock_guard<std::mutex> asking(m_askMutex);
    // Emptied first, so every result but ok leaves the caller with null.
    out->reset();
    QString oldSession;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_refused)
            return Result::refused;
        if (m_stream && !m_stream->ended()) {
            *out = m_stream;
            return Result::ok;
        }
        // The session id is moved out under the lock and closed after it; with m_session empty,
        // the destructor cannot close the same session again.
        m_stream.reset();
        oldSession = m_session;
        m_session.clear();
    }
    if (!oldSession.isEmpty())
        m_portal->closeSession(oldSession);
    if (!pipeWireBuilt()) {
        QLOG_ERROR() << "screen capture: this build has no PipeWire support";
        return Result::unavailable;
    }
    const QString token = loadRestoreToken();
    ScreenCastPortal::Grant grant;
    QString error;
    const ScreenCastPortal::Result started = m_portal->start(token, &grant, &error);
    switch (started) {
    case ScreenCastPortal::Result::ok:
        break;
    case ScreenCastPortal::Result::refused: {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refused = true;
        QLOG_ERROR() << "screen capture refused by the desktop (its user said no to sharing the screen); the screen is not mirrored in this run";
        return Result::refused;
    }
    case ScreenCastPortal::Result::unavailable:
        QLOG_ERROR() << "screen capture: no screen-cast portal:" << error;
        return Result::unavailable;
    case ScreenCastPortal::Result::error:
        QLOG_ERROR() << "screen capture: the screen-cast portal failed:" << error;
        return Result::error;
    case ScreenCastPortal::Result::cancelled:
        // Not a no: the next stream asks again.
        QLOG_INFO() << "screen capture: the question to share the screen was withdrawn, its stream was stopped";
        return Result::error;
    }
    // A token is good for one start only: the new one replaces it (none: nothing left to reuse).
    saveRestoreToken(grant.restoreToken);
    QLOG_INFO() << "screen cast started on node" << grant.node << (token.isEmpty() ? "after asking" : "with a restore token")
                << (grant.restoreToken.isEmpty() ? "(no new token)" : "(token kept)");
    QString streamError;
    // May wait up to m_formatTimeoutMs for the format, with m_askMutex held but m_mutex free.
    std::unique_ptr<PipeWireStream> opened = openPipeWireStream(grant.fd, grant.node, m_formatTimeoutMs, &streamError);
    if (!opened) {
        QLOG_ERROR() << "screen capture: PipeWire stream failed:" << streamError;
        // m_session does not hold this session yet, so nothing else would close it. The fd needs
        // no closing: openPipeWireStream takes it over even when it fails.
        m_portal->closeSession(grant.session);
        return Result::error;
    }
    // Stream and session change under one lock, so they stay a pair. m_askMutex has been held
    // since the check above, so no other call can have stored a stream meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stream = std::move(opened);
    m_session = grant.session;
    *out = m_stream;
    return Result::ok;
}

} // namespace wayland
} // namespace platform
