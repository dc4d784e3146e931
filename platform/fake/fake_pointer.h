// A pointer whose position, cursor and query result the test sets; counts
// the queries so that a test can tell the sender's loop is still turning.
#pragma once

#include "platform/pointer.h"

#include <QMutex>

namespace platform {

class FakePointer : public Pointer
{
public:
    Result state(State *state) override;

    void set(const State &state, Result result = Result::ok);
    int queries() const;

private:
    mutable QMutex mMutex;
    State mState;
    Result mResult = Result::ok;
    int mQueries = 0;
};

} // namespace platform
