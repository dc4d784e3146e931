/*
 * Queries copy out the state and result last set, under a mutex.
 */
#include "platform/fake/fake_pointer.h"

namespace platform {

Pointer::Result FakePointer::state(State *state)
{
    QMutexLocker lock(&mMutex);
    ++mQueries;
    // On any other result the caller's *state is left untouched; the query still counts.
    if (mResult == Result::ok)
        *state = mState;
    return mResult;
}

void FakePointer::set(const State &state, Result result)
{
    QMutexLocker lock(&mMutex);
    mState = state;
    mResult = result;
}

int FakePointer::queries() const
{
    QMutexLocker lock(&mMutex);
    return mQueries;
}

} // namespace platform
