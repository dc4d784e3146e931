/*
 * Answers the queries from one Desktop value, which setDesktop replaces whole under the mutex, so
 * that a query never sees half a change. Output parameters are written only when the answer is ok.
 */
#include "platform/fake/fake_windowinfo.h"

namespace platform {

WindowInfo::Result FakeWindowInfo::foregroundWindow(WindowId *window)
{
    QMutexLocker lock(&mMutex);
    if (mDesktop.windowResult != Result::ok)
        return mDesktop.windowResult;
    // Window 0 turns an ok into unavailable, so a default Desktop has no foreground window without
    // a scripted failure.
    if (mDesktop.window == 0)
        return Result::unavailable;
    *window = mDesktop.window;
    return Result::ok;
}

WindowInfo::Result FakeWindowInfo::processName(WindowId window, QString *name)
{
    QMutexLocker lock(&mMutex);
    // Only the window set now is known: an id kept from before another setDesktop gives error,
    // whatever processResult says.
    if (window != mDesktop.window)
        return Result::error;
    if (mDesktop.processResult == Result::ok)
        *name = mDesktop.processName;
    return mDesktop.processResult;
}

WindowInfo::Result FakeWindowInfo::windowRect(WindowId window, QRect *rect)
{
    QMutexLocker lock(&mMutex);
    if (window != mDesktop.window)
        return Result::error;
    if (mDesktop.rectResult == Result::ok)
        *rect = mDesktop.rect;
    return mDesktop.rectResult;
}

WindowInfo::Result FakeWindowInfo::cursor(Cursor *cursor)
{
    QMutexLocker lock(&mMutex);
    if (mDesktop.cursorResult == Result::ok)
        *cursor = mDesktop.cursor;
    return mDesktop.cursorResult;
}

void FakeWindowInfo::setDesktop(const Desktop &desktop)
{
    QMutexLocker lock(&mMutex);
    mDesktop = desktop;
}

FakeWindowInfo::Desktop FakeWindowInfo::desktop() const
{
    QMutexLocker lock(&mMutex);
    // Returned as a copy, so changes to it take effect only through setDesktop.
    return mDesktop;
}

} // namespace platform
