// Drives the real main window against the simulated receiver as a user does, and
// keeps the program's log lines for the checks.
#pragma once

#include "logging/destination.h"
#include "logging/logger.h"
#include "ui/quorildevicelistview.h"
#include "ui/quorilwindowcient.h"

#include "receiverpeer.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringList>
#include <QtTest>

#include <functional>

namespace windowdriver {

// The log lines the program wrote since the last clearLog(). The logger writes on
// a thread of its own, so a check on a line waits for it (QTRY_...).
class LogLines
{
public:
    // Adds the collecting destination at trace level; each line also goes to
    // also (if given), on the logger's thread.
    static void install(std::function<void(const QString &)> also = {})
    {
        state().also = std::move(also);
        Logging::Logger::instance().setLoggingLevel(Logging::TraceLevel);
        Logging::Logger::instance().addDestination(Logging::MakeFunctorDestination(&collect));
    }
    static void clear()
    {
        QMutexLocker lock(&state().mutex);
        state().lines.clear();
    }
    static QStringList lines()
    {
        QMutexLocker lock(&state().mutex);
        return state().lines;
    }
    static int count(const QString &text)
    {
        int n = 0;
        for (const QString &line : lines())
            n += line.contains(text) ? 1 : 0;
        return n;
    }

private:
    struct State
    {
        QMutex mutex;
        QStringList lines;
        std::function<void(const QString &)> also;
    };
    static State &state()
    {
        static State s;
        return s;
    }
    static void collect(const QString &line, Logging::Level)
    {
        {
            QMutexLocker lock(&state().mutex);
            state().lines << line;
        }
        if (state().also)
            state().also(line);
    }
};

inline int logCount(const QString &text) { return LogLines::count(text); }

// The data of the requests of one verb that a service of the receiver recorded, in order.
inline QJsonArray requests(ReceiverPeer &peer, const QString &service, const QString &verb)
{
    QJsonArray out;
    for (const QJsonValue &rec : peer.records(service)) {
        const QJsonObject obj = rec.toObject();
        const QJsonObject data = obj.value(QStringLiteral("data")).toObject();
        if (obj.value(QStringLiteral("kind")).toString() == QLatin1String("request") &&
            data.value(QStringLiteral("verb")).toString() == verb)
            out.append(data);
    }
    return out;
}

// The control link's answers of a receiver in moderator mode (feature bit 14),
// named "Quiet Room".
inline QJsonObject moderatorReplies()
{
    return QJsonObject{{"/Connected", "success\r\n"},
                       {"/GetServerProperty", "server_name=Quiet Room&server_feature=16384"},
                       {"/HeartBeat", "success\r\n"},
                       {"/disConnected", "success\r\n"}};
}

inline QString page(const QuorilWindowCient *window)
{
    return window->findChild<QStackedWidget *>("stackedWidget")->currentWidget()->objectName();
}

// Waits for the one receiver in the list, presses its Connect button and waits for
// the mirroring page.
inline bool connectToReceiver(const QuorilWindowCient *window)
{
    auto *list = window->findChild<QuorilDeviceListView *>("listWidget");
    if (!QTest::qWaitFor([&] { return list->count() == 1 && list->itemWidget(list->item(0)); }, 10000))
        return false;
    QTest::mouseClick(list->itemWidget(list->item(0))->findChild<QPushButton *>("btnConnect"), Qt::LeftButton);
    return QTest::qWaitFor([&] { return page(window) == QLatin1String("page_mirroring"); }, 10000);
}

} // namespace windowdriver
