/*
 * Records the topmost requests in call order, repeats included, whatever result is then answered.
 */
#include "platform/fake/fake_windowstate.h"

namespace platform {

WindowStateResult FakeWindowState::setTopmost(WId window)
{
    QMutexLocker lock(&mMutex);
    mTopmostCalls.append(window);
    return result;
}

QVector<WId> FakeWindowState::topmostCalls() const
{
    QMutexLocker lock(&mMutex);
    return mTopmostCalls;
}

} // namespace platform
