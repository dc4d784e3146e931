// Ends the program on SIGTERM and SIGINT (Ctrl+C in its terminal) the way the
// window's close button does. The signal handler only writes the signal's number
// into a pipe; the event loop reads it and quits, so that everything a normal end
// does still runs on the GUI thread: the window's destructor says goodbye to the
// receiver and ends the stream (which puts the sound routing back), and main
// flushes the log. A second signal while that runs ends the program at once.
#pragma once

#include <QObject>

class QSocketNotifier;

class QuitOnSignals : public QObject
{
    Q_OBJECT
public:
    // Takes over SIGTERM and SIGINT; needs the application object.
    explicit QuitOnSignals(QObject *parent = nullptr);
    // Puts the previous handlers back.
    ~QuitOnSignals() override;

    // Whether the handlers are in place (the pipe could be made).
    bool isActive() const { return m_notifier != nullptr; }
    // Whether a signal asked the program to end; an event loop started after
    // that (main's, after a modal first-start dialog) must not start at all.
    bool quitRequested() const { return m_signal != 0; }
    int signalNumber() const { return m_signal; }

signals:
    // On the GUI thread, right before the application is told to quit.
    void quitting(int signalNumber);

private:
    void readSignals();

    QSocketNotifier *m_notifier = nullptr;
    int m_signal = 0;
};
