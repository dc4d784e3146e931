// Service events go to syslog under the service's name; the event id, the
// category and any data block follow the text so that nothing is dropped.
#include "platform/eventlog.h"

#include <QMutex>

#include <syslog.h>

namespace {

class SyslogEventLog : public platform::EventLog
{
public:
    bool report(const QString &source, Type type, const QString &text, int eventId, int category,
                const QByteArray &data) override
    {
        int priority = LOG_INFO;
        switch (type) {
        case Type::success: priority = LOG_NOTICE; break;
        case Type::error: priority = LOG_ERR; break;
        case Type::warning: priority = LOG_WARNING; break;
        case Type::information: priority = LOG_INFO; break;
        }
        QByteArray line = text.toUtf8();
        if (eventId || category)
            line += " [event " + QByteArray::number(eventId) + ", category " + QByteArray::number(category) + ']';
        if (!data.isEmpty())
            line += " data " + data.toHex();
        // openlog keeps the ident pointer: it must live until closelog.
        QMutexLocker lock(&m_mutex);
        const QByteArray ident = source.left(source.indexOf(QChar(0))).toUtf8();
        openlog(ident.constData(), LOG_PID, LOG_USER);
        syslog(priority, "%s", line.constData());
        closelog();
        return true;
    }

private:
    QMutex m_mutex;
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::EventLog, SyslogEventLog)
