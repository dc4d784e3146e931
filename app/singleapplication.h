// The program's QApplication, which lets only one copy of the program run: the first
// start (the primary) marks itself in a shared block and listens on a local socket;
// a later start announces itself there and ends with exit code 0 before any window
// exists, and the primary emits instanceStarted.
#pragma once

#include <QApplication>

class SingleApplicationPrivate;

class SingleApplication : public QApplication
{
    Q_OBJECT
public:
    enum Mode { User = 1, SecondaryNotification = 4 };

    // May end the process (exit code 0) when another copy already runs.
    SingleApplication(int &argc, char **argv, bool allowSecondary, int mode, int timeoutMs);
    ~SingleApplication() override;

    bool isPrimary() const;
    bool isSecondary() const;
    quint32 instanceId() const;
    // From a secondary: announces with type 'R' and sends the bytes; false in the primary.
    bool sendMessage(const QByteArray &message, int timeoutMs = 100);

signals:
    void instanceStarted();
    void receivedMessage(quint32 instanceId, QByteArray message);

private:
    friend class SingleApplicationPrivate;
    SingleApplicationPrivate *d_ptr;
};
