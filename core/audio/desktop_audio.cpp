#include "core/audio/desktop_audio.h"

#include "core/audio/audiorecorder.h"
#include "core/audio/desktop_audio_encoder.h"
#include "logging/logger.h"
#include "platform/clock.h"
#include "platform/process.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QUdpSocket>

desktop_audio::desktop_audio(const QString &address, int port, const QByteArray &encoderName)
    : mAddress(new QHostAddress(address)), mPort(port), mEncoderName(encoderName)
{
}

desktop_audio::~desktop_audio()
{
    // Deleting a running pipeline is its owner's mistake; end it rather than crash.
    if (mRunning.load() != 0)
        stopRecorder();
    if (mThread) {
        mThread->wait();
        delete mThread;
    }
    delete mAddress;
}

void desktop_audio::startRecorder()
{
    QMutexLocker lock(&mStartStopLock);
    log_printf("desktop_audio startRecorder begin");
    if (mRunning.load() != 0) {
        log_printf("desktop_audio already running");
        return;
    }
    if (mThread) {
        mThread->wait();
        delete mThread;
    }
    mOwnerThread = QThread::currentThread();
    mThread = new QThread();
    mThread->setObjectName(QStringLiteral("desktop_audio"));
    moveToThread(mThread);
    connect(mThread, SIGNAL(started()), this, SLOT(doWork()));
    {
        QMutexLocker started(&mStartedLock);
        mStartedFlag = false;
    }
    mStopRequested.store(0);
    mRunning.store(1);
    mThread->start(QThread::HighestPriority);
    {
        QMutexLocker started(&mStartedLock);
        QDeadlineTimer deadline(1000);
        while (!mStartedFlag && mStarted.wait(&mStartedLock, deadline)) {
        }
    }
    log_printf("desktop_audio startRecorder over");
}

void desktop_audio::stopRecorder()
{
    QMutexLocker lock(&mStartStopLock);
    log_printf("stopRecorder begin");
    if (mRunning.load() != 0) {
        // The stop flag first: a recorder made after this load sees it in doWork.
        mStopRequested.store(1);
        if (AudioRecorder *recorder = mRecorder.load())
            recorder->stop();
        while (mRunning.load() != 0)
            platform::sleepMs(20);
    }
    log_printf("stopRecorder over\n");
}

void desktop_audio::signalStarted()
{
    QMutexLocker started(&mStartedLock);
    mStartedFlag = true;
    mStarted.wakeAll();
}

void desktop_audio::doWork()
{
    log_printf("desktop_audio dowork start\n");
    platform::process().setCurrentThreadPriority(platform::Process::Priority::High);

    mEncoder = new desktop_audio_encoder(this, mEncoderName);
    if (!mEncoder->open()) {
        QLOG_ERROR() << "desktop_audio: audio encoder" << mEncoderName.constData()
                     << "unavailable, the stream goes on without sound";
        delete mEncoder;
        mEncoder = nullptr;
        signalStarted();
    } else {
        AudioRecorder *recorder = new AudioRecorder();
        mRecorder.store(recorder);
        mEncoder->start();
        platform::sleepMs(50);
        signalStarted();

        recorder->setCallback(&desktop_audio::onPacket, this);
        if (mStopRequested.load() != 0)
            recorder->stop();
        recorder->record();

        mEncoder->stop();
        delete mEncoder;
        mEncoder = nullptr;
        mRecorder.store(nullptr);
        delete recorder; // gives the speakers back their mute state
    }

    // Back to the owner's thread, so that a later start can move it again.
    QThread *thread = QThread::currentThread();
    disconnect(thread, SIGNAL(started()), this, SLOT(doWork()));
    if (mOwnerThread && mOwnerThread != thread)
        moveToThread(mOwnerThread);
    mStopRequested.store(0);
    mRunning.store(0);
    log_printf("desktop_audio doWork over\n");
    thread->quit();
}

int desktop_audio::onPacket(void *userData, const uint8_t *data, int bytes, int sampleRate, int channels)
{
    Q_UNUSED(sampleRate);
    Q_UNUSED(channels);
    auto *self = static_cast<desktop_audio *>(userData);
    if (self->mEncoder)
        self->mEncoder->appendSamples(data, bytes);
    return 0;
}

void desktop_audio::openSocket()
{
    if (mSocket)
        return;
    mSocket = new QUdpSocket();
    // Options need the socket to exist; an unbound QUdpSocket would drop them.
    mSocket->bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    mSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    mSocket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 1024);
}

void desktop_audio::closeSocket()
{
    delete mSocket;
    mSocket = nullptr;
}

void desktop_audio::sendPacket(const uint8_t *payload, int length)
{
    if (!mSocket)
        return;
    uint8_t datagram[AudioDatagram::kMaxBytes];
    const int size = mDatagram.build(payload, length, platform::tickCount(), datagram);
    if (size <= 0)
        return;
    // Send errors are ignored: a lost datagram is a short gap in the sound.
    mSocket->writeDatagram(reinterpret_cast<const char *>(datagram), size, *mAddress, quint16(mPort));
    mSocket->waitForBytesWritten(3000);
}
