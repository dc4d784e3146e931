/*
 * Answers each grab from a picture and a result that are set under one mutex; with a result other
 * than ok the caller's image becomes a null QImage.
 */
#include "platform/fake/fake_screengrab.h"

#include <QMutexLocker>

namespace platform {

ScreenGrab::Result FakeScreenGrab::grabDesktop(QImage *image)
{
    ++mCalls;
    QMutexLocker locker(&mMutex);
    *image = mResult == Result::ok ? mPicture : QImage();
    return mResult;
}

void FakeScreenGrab::setPicture(const QImage &picture)
{
    QMutexLocker locker(&mMutex);
    mPicture = picture;
}

void FakeScreenGrab::setResult(Result result)
{
    QMutexLocker locker(&mMutex);
    mResult = result;
}

} // namespace platform
