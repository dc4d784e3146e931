// The sound pipeline of one stream: its private thread captures what the
// machine plays (AudioRecorder), desktop_audio_encoder encodes it, and every
// encoder call's output goes in one datagram to the receiver's audio port.
#pragma once

#include "core/audio/audio_datagram.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMutex>
#include <QObject>
#include <QWaitCondition>

#include <atomic>

class AudioRecorder;
class desktop_audio_encoder;
class QThread;
class QUdpSocket;

class desktop_audio : public QObject
{
    Q_OBJECT
public:
    // encoderName: the AAC encoder to look up ("libfdk_aac" gives the AAC-ELD
    // the receivers expect; tests use FFmpeg's own "aac").
    desktop_audio(const QString &address, int port, const QByteArray &encoderName = QByteArray("libfdk_aac"));
    ~desktop_audio() override;

    // Starts the pipeline; returns once it runs (or after at most 1000 ms).
    void startRecorder();
    // Ends the pipeline; returns once the capture loop has ended.
    void stopRecorder();

    // Encoder thread: the socket lives on the thread that sends through it.
    void openSocket();
    void closeSocket();
    // Encoder thread: sends one encoder call's output as one datagram.
    void sendPacket(const uint8_t *payload, int length);

    // True from startRecorder until the pipeline has ended (stopped, or by itself
    // when the device failed or the encoder was missing).
    bool isRunning() const { return mRunning.load() != 0; }
    // The running capture, null outside doWork.
    AudioRecorder *recorder() const { return mRecorder.load(); }

public slots:
    void doWork();

private:
    static int onPacket(void *userData, const uint8_t *data, int bytes, int sampleRate, int channels);
    void signalStarted();

    desktop_audio_encoder *mEncoder = nullptr;
    std::atomic<AudioRecorder *> mRecorder{nullptr};
    QMutex mStartStopLock;
    QMutex mStartedLock;
    QWaitCondition mStarted;
    bool mStartedFlag = false;
    QHostAddress *mAddress;
    QThread *mThread = nullptr;
    QThread *mOwnerThread = nullptr;
    QUdpSocket *mSocket = nullptr;
    int mPort;
    std::atomic<int> mRunning{0};
    std::atomic<int> mStopRequested{0};
    AudioDatagram mDatagram; // sequence from 0 for this stream
    QByteArray mEncoderName;
};
