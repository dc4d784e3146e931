// Records every keyboard and mouse injection; the screen and the character
// keys are settable.
#pragma once

#include "platform/input.h"

#include <QMap>
#include <QMutex>
#include <QVector>

namespace platform {

class FakeInput : public Input
{
public:
    struct Call
    {
        enum Kind { mouse, key, unicode } kind;
        unsigned flags = 0; // mouse
        int x = 0, y = 0, wheel = 0;
        int virtualKey = 0; // key
        bool extended = false;
        bool up = false;     // key, unicode
        char16_t unit = 0;   // unicode
    };

    FakeInput();

    QRect screenRect() override;
    Result mouse(unsigned flags, int x, int y, int wheel) override;
    int virtualKeyForChar(char16_t ch) override;
    Result key(int virtualKey, bool extended, bool up) override;
    Result unicode(char16_t unit, bool up) override;
    void reset() override;

    void setScreen(const QRect &screen);
    // Characters the keymap makes, and their keys; 'a'-'z', 'A'-'Z', '0'-'9' and space at first.
    void setCharKey(char16_t ch, int virtualKey);
    QVector<Call> calls() const;
    int resets() const;
    void clear();

private:
    mutable QMutex mMutex;
    QRect mScreen{0, 0, 1920, 1080};
    QMap<char16_t, int> mCharKeys;
    QVector<Call> mCalls;
    int mResets = 0;
};

} // namespace platform
