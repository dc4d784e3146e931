/*
 * Keeps the injected frames in order, and the contact limit from the last successful initialize,
 * for reading back under the same mutex.
 */
#include "platform/fake/fake_touch.h"

namespace platform {

Touch::Result FakeTouch::initialize(int maxContacts, const QSize &screen, QString *reason)
{
    Q_UNUSED(screen);
    QMutexLocker lock(&mMutex);
    if (!mAvailable) {
        // The reason is optional: a null pointer is skipped.
        if (reason)
            *reason = mReason;
        return Result::unavailable;
    }
    // A refused initialize does not get here, so the earlier limit stays.
    mMaxContacts = maxContacts;
    return Result::ok;
}

Touch::Result FakeTouch::inject(const QVector<Contact> &contacts)
{
    QMutexLocker lock(&mMutex);
    // Recorded before availability is looked at, so refused frames are in frames() too.
    mFrames << contacts;
    return mAvailable ? Result::ok : Result::unavailable;
}

void FakeTouch::setAvailable(bool available, const QString &reason)
{
    QMutexLocker lock(&mMutex);
    mAvailable = available;
    mReason = reason;
}

QVector<QVector<Touch::Contact>> FakeTouch::frames() const
{
    QMutexLocker lock(&mMutex);
    return mFrames;
}

int FakeTouch::maxContacts() const
{
    QMutexLocker lock(&mMutex);
    return mMaxContacts;
}

void FakeTouch::clear()
{
    QMutexLocker lock(&mMutex);
    mFrames.clear();
}

} // namespace platform
