// A screen grab for tests: answers a set picture (or a set failure) and
// counts the calls, from any thread.
#pragma once

#include "platform/screengrab.h"

#include <QMutex>

#include <atomic>

namespace platform {

class FakeScreenGrab : public ScreenGrab
{
public:
    Result grabDesktop(QImage *image) override;

    void setPicture(const QImage &picture);
    void setResult(Result result);
    int calls() const { return mCalls.load(); }

private:
    mutable QMutex mMutex;
    QImage mPicture;
    Result mResult = Result::ok;
    std::atomic<int> mCalls{0};
};

} // namespace platform
