// Records which windows were asked to stay on top; says whether a compositing
// manager runs as the test sets it.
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
    bool compositingManagerRunning() override { return compositing; }

    WindowStateResult result = WindowStateResult::Ok; // what every call answers
    bool compositing = true;

private:
    mutable QMutex mMutex;
    QVector<WId> mTopmostCalls;
};

} // namespace platform
