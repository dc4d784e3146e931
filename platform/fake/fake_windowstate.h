// Records which windows were asked to stay on top.
#pragma once

#include "platform/windowstate.h"

#include <QMutex>
#include <QVector>

namespace platform {

class FakeWindowState : public WindowState
{
public:
    WindowStateResult setTopmost(WId window) override;

    QVector<WId> topmostCalls() const;
    WindowStateResult result = WindowStateResult::Ok; // what every call answers

private:
    mutable QMutex mMutex;
    QVector<WId> mTopmostCalls;
};

} // namespace platform
