/*
 * Injections are appended to one list in call order and answered with ok, while lookups read the
 * settable screen and character map. Each method takes the same mutex, so a test can script and
 * inspect from another thread than the one injecting.
 */
#include "platform/fake/fake_input.h"

namespace platform {

FakeInput::FakeInput()
{
    for (char16_t c = 'a'; c <= 'z'; ++c) {
        // Both cases share one key: 'c' and 'C' give 2 + 0x41 = 0x43, so the key alone doesn't
        // tell them apart.
        mCharKeys.insert(c, c - 'a' + 0x41);
        mCharKeys.insert(char16_t(c - 'a' + 'A'), c - 'a' + 0x41);
    }
    // Digits are their own key codes, '0' being 0x30.
    for (char16_t c = '0'; c <= '9'; ++c)
        mCharKeys.insert(c, c);
    mCharKeys.insert(u' ', 0x20);
}

QRect FakeInput::screenRect()
{
    QMutexLocker lock(&mMutex);
    return mScreen;
}

Input::Result FakeInput::mouse(unsigned flags, int x, int y, int wheel)
{
    QMutexLocker lock(&mMutex);
    Call call{Call::mouse};
    call.flags = flags;
    call.x = x;
    call.y = y;
    call.wheel = wheel;
    mCalls << call;
    return Result::ok;
}

int FakeInput::virtualKeyForChar(char16_t ch)
{
    QMutexLocker lock(&mMutex);
    // -1 means that no key makes the character.
    return mCharKeys.value(ch, -1);
}

Input::Result FakeInput::key(int virtualKey, bool extended, bool up)
{
    QMutexLocker lock(&mMutex);
    Call call{Call::key};
    call.virtualKey = virtualKey;
    call.extended = extended;
    call.up = up;
    mCalls << call;
    return Result::ok;
}

Input::Result FakeInput::unicode(char16_t unit, bool up)
{
    QMutexLocker lock(&mMutex);
    Call call{Call::unicode};
    call.unit = unit;
    call.up = up;
    mCalls << call;
    return Result::ok;
}

void FakeInput::reset()
{
    QMutexLocker lock(&mMutex);
    // Counted apart from the call list; recorded calls stay.
    ++mResets;
}

void FakeInput::setScreen(const QRect &screen)
{
    QMutexLocker lock(&mMutex);
    mScreen = screen;
}

void FakeInput::setCharKey(char16_t ch, int virtualKey)
{
    QMutexLocker lock(&mMutex);
    // A negative key removes the entry, so that later lookups answer -1.
    if (virtualKey < 0)
        mCharKeys.remove(ch);
    else
        mCharKeys.insert(ch, virtualKey);
}

QVector<FakeInput::Call> FakeInput::calls() const
{
    QMutexLocker lock(&mMutex);
    return mCalls;
}

int FakeInput::resets() const
{
    QMutexLocker lock(&mMutex);
    return mResets;
}

void FakeInput::clear()
{
    QMutexLocker lock(&mMutex);
    // Leaves the reset count, screen and keys as they are.
    mCalls.clear();
}

} // namespace platform
