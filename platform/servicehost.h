// A service process's side of the service manager: whether the manager started
// this process, the status reports sent to it, and the controls it sends (stop,
// pause, continue, custom codes). On Linux the manager is systemd: status goes
// to $NOTIFY_SOCKET, stop/pause/continue arrive as SIGTERM/SIGUSR1/SIGUSR2 and
// custom codes through a per-user control socket under $XDG_RUNTIME_DIR.
#pragma once

#include "platform/registry.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace platform {

class ServiceControlListener
{
public:
    enum class Result { ok, closed, error };
    enum class Kind { stop, pause, resume, custom };

    struct Control
    {
        Kind kind = Kind::stop;
        int code = 0; // custom codes: 128 to 255
    };

    virtual ~ServiceControlListener() = default;
    // Blocks until a control arrives (ok) or close() was called (closed).
    virtual Result next(Control *control) = 0;
    // Answers the sender of the custom control last returned by next().
    virtual void answer(bool accepted) = 0;
    // May be called from any thread; wakes a blocked next().
    virtual void close() = 0;
};

class ServiceHost
{
public:
    enum class Result { ok, notRunning, refused, timeout, error };

    virtual ~ServiceHost() = default;

    // True when the manager started this process (on Linux: $INVOCATION_ID and $NOTIFY_SOCKET set).
    virtual bool startedByManager() = 0;
    // One status report ("READY=1\nSTATUS=Running"); false when there is nobody to tell.
    virtual bool notify(const QByteArray &state) = 0;
    // Keeps the control signals from ending the process; must run on the main
    // thread before any other thread exists, so that every thread inherits it.
    virtual bool holdControlSignals() = 0;
    // Starts hearing the controls for the named service; null when that fails.
    virtual std::unique_ptr<ServiceControlListener> listen(const QString &service) = 0;
    // Sends a custom control (128 to 255) to the running service and waits for its answer.
    virtual Result sendCustom(const QString &service, int code, int timeoutMs) = 0;
    // True when the named service listens for controls.
    virtual bool listening(const QString &service) = 0;
};

inline ServiceHost &serviceHost() { return Registry<ServiceHost>::get(); }

const char *toString(ServiceHost::Result result);

} // namespace platform
