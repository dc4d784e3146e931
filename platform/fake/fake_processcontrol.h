// Records the programs started and scripts the processes found, for the
// launcher's tests; processes can also be left to the real backend.
#pragma once

#include "platform/processcontrol.h"

#include <QMap>
#include <QMutex>

namespace platform {

class FakeProcessControl : public ProcessControl
{
public:
    QList<qint64> findByExecutableName(const QString &name) override;
    Result terminate(qint64 pid, int waitMs) override;
    Result startDetached(const QString &program, const QStringList &arguments) override;
    Result startElevated(const QString &program, const QStringList &arguments) override;
    QString currentExecutable() override;

    // "find NAME", "terminate PID", "start PATH", "elevated PATH" in call order.
    QStringList calls() const;
    QMap<QString, QList<qint64>> processes; // by executable name
    QString executable;                     // what currentExecutable answers
    Result result = Result::ok;             // what starts and terminations answer

private:
    mutable QMutex m_mutex;
    QStringList m_calls;
};

} // namespace platform
