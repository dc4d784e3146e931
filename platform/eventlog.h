// The system's event log, as a service writes to it. On Linux: syslog.
#pragma once

#include "platform/registry.h"

#include <QByteArray>
#include <QString>

namespace platform {

class EventLog
{
public:
    enum class Type { success, error, warning, information };

    virtual ~EventLog() = default;
    // One event under the source name; false when the log could not be reached.
    virtual bool report(const QString &source, Type type, const QString &text, int eventId, int category,
                        const QByteArray &data) = 0;
};

inline EventLog &eventLog() { return Registry<EventLog>::get(); }

} // namespace platform
