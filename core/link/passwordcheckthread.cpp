/*
 * Sends a password over a blocking socket and turns the reply into a status. run() calls doWork(),
 * wipes the password and emits the result unless interruption was requested. The destructor
 * requests interruption and waits, so the members outlive the running check.
 */
#include "core/link/passwordcheckthread.h"
#include "core/link/linkio.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTextStream>

namespace {
const int kConnectTimeoutMs = 4000;
const int kAnswerTimeoutMs = 4000;
// The answer wait is cut into slices so that a dialog going away ends its check
// quickly. (A connect wait cannot be sliced: a timed-out wait abandons the connect.)
const int kSliceMs = 100;
} // namespace

PasswordCheckThread::PasswordCheckThread(const QString &ip, const QString &password, QObject *parent)
    : QThread(parent), mIp(ip), mPassword(password)
{
}

PasswordCheckThread::~PasswordCheckThread()
{
    requestInterruption();
    wait();
    mPassword.fill(QLatin1Char('\0'));
}

bool PasswordCheckThread::waitReadyRead(QTcpSocket *socket, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!isInterruptionRequested()) {
        // The last slice shrinks to fit: at 3950 ms of 4000 only 50 ms are waited.
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0)
            return false;
        if (socket->waitForReadyRead(int(qMin<qint64>(left, kSliceMs))))
            return true;
        // A receiver may answer and close at once, so bytes already buffered still count as an
        // answer.
        if (socket->state() != QAbstractSocket::ConnectedState)
            return socket->bytesAvailable() > 0;
    }
    return false;
}

int PasswordCheckThread::doWork()
{
    QTcpSocket socket;
    socket.connectToHost(mIp, kPort, QIODevice::ReadWrite);
    int status = StatusFailed;
    if (socket.waitForConnected(kConnectTimeoutMs)) {
        qDebug() << "start send password...";
        {
            // The inner scope ends the stream before the socket is flushed and read directly.
            QTextStream stream(&socket);
            stream.setCodec("UTF-8");
            stream << "CHECKPASSWORD\r\n" << mPassword << "\r\n\r\n";
            stream.flush();
        }
        socket.flush();
        const bool ready = waitReadyRead(&socket, kAnswerTimeoutMs);
        qDebug("ret: %d", ready ? 1 : 0);
        // After a timeout this normally reads nothing, so the status stays StatusFailed.
        const QString answer = linkio::decodeAnswer(socket.readAll());
        qDebug() << answer;
        if (answer.contains(QStringLiteral("success")))
            status = StatusAccepted;
    }
    socket.close();
    return status;
}

void PasswordCheckThread::run()
{
    const int status = doWork();
    mPassword.fill(QLatin1Char('\0'));
    mPassword.clear();
    if (!isInterruptionRequested())
        emit SignalNotifyStatus(status);
}
