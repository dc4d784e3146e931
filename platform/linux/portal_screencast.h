// The desktop's screen-cast portal (org.freedesktop.portal.ScreenCast over the
// session bus): a session for one monitor with the cursor as metadata, the
// user's consent (or a restore token that stands for an earlier one), and the
// PipeWire remote the picture comes through. Every request waits for the
// portal's Response signal with a time-out, so that nothing hangs, and ends
// early when the work that asked is stopped (the question is then withdrawn).
// The wait runs an event loop of the asking thread: ask only from a worker's
// thread, never from the GUI thread, whose window would be entered again.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <cstdint>

namespace platform {
namespace wayland {

// Receives one Request::Response and ends the local wait.
class PortalResponse : public QObject
{
    Q_OBJECT
public:
    bool answered = false;
    uint code = 2;
    QVariantMap results;
signals:
    void done();
public slots:
    void onResponse(uint response, const QVariantMap &values)
    {
        answered = true;
        code = response;
        results = values;
        emit done();
    }
};

class ScreenCastPortal
{
public:
    enum class Result {
        ok,
        refused,     // the user (or the desktop's policy) said no
        unavailable, // no portal with screen casting on this bus
        error,       // the portal failed or did not answer in time
        cancelled,   // the work that asked was stopped first: the question was withdrawn
    };

    struct Grant
    {
        QString session;      // the session handle, closed with closeSession
        uint32_t node = 0;    // the PipeWire node of the monitor
        int fd = -1;          // the PipeWire remote (owned by the caller)
        QSize size;           // as the portal reports it, when it does
        QString restoreToken; // empty when the portal gives none
    };

    static constexpr const char *kService = "org.freedesktop.portal.Desktop";
    static constexpr const char *kPath = "/org/freedesktop/portal/desktop";

    explicit ScreenCastPortal(const QDBusConnection &bus = QDBusConnection::sessionBus(), int requestTimeoutMs = 10000,
                              int consentTimeoutMs = 120000);

    // Whether a screen-cast portal answers here; *cursorModes gets its cursor modes.
    bool available(uint32_t *cursorModes = nullptr);
    // Asks for one monitor. A restore token from an earlier grant skips the question when the desktop allows it.
    Result start(const QString &restoreToken, Grant *grant, QString *error);
    void closeSession(const QString &session);

    // A remote-desktop session: keyboard and pointer, with one monitor selected so that
    // pointer positions can be given in its coordinates. *devices gets what the user allowed.
    Result startRemoteDesktop(Grant *grant, uint32_t *devices, QString *error);
    // Sends one input event of a remote-desktop session and waits (briefly) for its answer.
    void notify(const QString &session, const QString &method, const QVariantList &arguments);

private:
    // Creates a session of the interface's kind; grant->session gets its handle.
    Result createSession(const QString &interface, Grant *grant, QString *error);
    // Closes a session whose start failed half way; returns result.
    Result abandon(Grant *grant, Result result);
    Result request(const QString &interface, const QString &method, const QVariantList &leading,
                   QVariantMap options, int timeoutMs, QVariantMap *results, QString *error);

    QDBusConnection m_bus;
    int m_requestTimeoutMs;
    int m_consentTimeoutMs;
};

const char *toString(ScreenCastPortal::Result result);

} // namespace wayland
} // namespace platform
