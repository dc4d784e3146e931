// Process-level services: scheduling priority and opening files or URLs with
// the desktop's default program.
#pragma once

#include "platform/registry.h"

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>

namespace platform {

class Process
{
public:
    enum class Priority { Normal, AboveNormal, High };

    virtual ~Process() = default;
    // Raises or lowers the whole process; false when the system refused. Threads started
    // before the call may keep their old priority: call it before any thread starts.
    virtual bool setProcessPriority(Priority priority) = 0;
    // Raises the calling thread (the sound capture thread asks for the highest).
    virtual bool setCurrentThreadPriority(Priority priority) = 0;
    // Opens a file, folder or URL with the desktop's handler; false when it could not start.
    virtual bool open(const QString &verb, const QString &target) = 0;
    // Opens like open() and tells done, later and through context's event loop, whether
    // the handler did it: false when it could not start or ended with an error (on
    // Linux xdg-open starts whenever it is installed and only its exit says it found
    // no program). Nothing is told once context is gone.
    virtual void openAndReport(const QString &verb, const QString &target, QObject *context,
                               std::function<void(bool opened)> done)
    {
        const bool opened = open(verb, target);
        QMetaObject::invokeMethod(
            context, [done, opened] { done(opened); }, Qt::QueuedConnection);
    }
};

inline Process &process() { return Registry<Process>::get(); }

} // namespace platform
