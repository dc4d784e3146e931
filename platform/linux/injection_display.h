// An Xlib connection of the injection backends' own: opened on first use,
// its X errors turned into failed calls instead of ending the process, its
// queued events (keymap changes of other clients) drained after each use.
// The error handler answers only for connections made here and passes every
// other connection's errors on to the handler that was installed before.
#pragma once

#include <QMutex>
#include <QRect>

typedef struct _XDisplay Display;

namespace platform {

class InjectionDisplay
{
public:
    InjectionDisplay() = default;
    ~InjectionDisplay();
    InjectionDisplay(const InjectionDisplay &) = delete;
    InjectionDisplay &operator=(const InjectionDisplay &) = delete;

    // Holds the connection for one operation; display() is null without an X server.
    class Use
    {
    public:
        explicit Use(InjectionDisplay &owner);
        ~Use();
        Display *display() const { return mDisplay; }
        // Waits for the server to handle everything sent so far; false when
        // any request since the last check failed.
        bool sync();
        // True once after the keymap changed (ours or another client's).
        bool keymapChanged();

    private:
        InjectionDisplay &mOwner;
        QMutexLocker mLock;
        Display *mDisplay;
    };

    // The primary output of the screen (XRandR), else the whole root window.
    static QRect primaryRect(Display *display);

private:
    Display *open();
    void drain();

    QMutex mMutex;
    Display *mDisplay = nullptr;
    bool mTried = false;
    bool mKeymapChanged = false;
};

} // namespace platform
