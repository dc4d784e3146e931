// Reads the test's own PulseAudio daemon through pactl, as a user would check
// where the sound goes.
#pragma once

#include "testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace pactl {

// `pactl -f json list <what>` ("sinks", "sink-inputs", ...); empty when pactl fails.
inline QJsonArray list(const QString &what)
{
    QByteArray out;
    if (testenv::runProgram(QStringLiteral("pactl"), {QStringLiteral("-f"), QStringLiteral("json"),
                                                      QStringLiteral("list"), what},
                            &out) != 0)
        return {};
    return QJsonDocument::fromJson(out).array();
}

inline QString defaultSink()
{
    QByteArray out;
    testenv::runProgram(QStringLiteral("pactl"), {QStringLiteral("get-default-sink")}, &out);
    return QString::fromUtf8(out).trimmed();
}

inline QString sinkName(int index)
{
    for (const QJsonValue &v : list(QStringLiteral("sinks"))) {
        if (v.toObject().value(QStringLiteral("index")).toInt() == index)
            return v.toObject().value(QStringLiteral("name")).toString();
    }
    return QString();
}

// The sink that the playback stream of a process plays to ("" when it has none).
inline QString sinkOfProcess(qint64 pid)
{
    for (const QJsonValue &v : list(QStringLiteral("sink-inputs"))) {
        const QJsonObject input = v.toObject();
        const QJsonObject props = input.value(QStringLiteral("properties")).toObject();
        if (props.value(QStringLiteral("application.process.id")).toString() == QString::number(pid))
            return sinkName(input.value(QStringLiteral("sink")).toInt());
    }
    return QString();
}

} // namespace pactl
