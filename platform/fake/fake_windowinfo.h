// A desktop whose foreground window, program, rectangle and cursor are set
// by the test; each query can be made to fail.
#pragma once

#include "platform/windowinfo.h"

#include <QMutex>

namespace platform {

class FakeWindowInfo : public WindowInfo
{
public:
    struct Desktop
    {
        WindowId window = 0; // 0: no foreground window
        QString processName;
        QRect rect;
        Cursor cursor;
        Result windowResult = Result::ok;
        Result processResult = Result::ok;
        Result rectResult = Result::ok;
        Result cursorResult = Result::ok;
    };

    Result foregroundWindow(WindowId *window) override;
    Result processName(WindowId window, QString *name) override;
    Result windowRect(WindowId window, QRect *rect) override;
    Result cursor(Cursor *cursor) override;

    void setDesktop(const Desktop &desktop);
    Desktop desktop() const;

private:
    mutable QMutex mMutex;
    Desktop mDesktop;
};

} // namespace platform
