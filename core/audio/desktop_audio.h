// The sound pipeline of one stream: its private thread captures what the
// machine plays (AudioRecorder), desktop_audio_encoder encodes it, and every
// encoder call's output goes in one datagram to the receiver's audio port.
#pragma once

#include "core/audio/audio_datagram.h"
#include "core/audio/audio_packet_sink.h"
#include "core/workers/private_thread.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <atomic>
#include <memory>

class AudioRecorder;
class desktop_audio_encoder;
class QUdpSocket;

class desktop_audio : public QObject, private AudioPacketSink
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

    // True from startRecorder until the pipeline has ended (stopped, or by itself
    // when the device failed or the encoder was missing).
    bool isRunning() const { return m_thread.isRunning(); }
    // The running capture, null outside doWork.
    AudioRecorder *recorder() const { return m_recorder.load(); }

private:
    void doWork();
    static int onPacket(void *userData, const uint8_t *data, int bytes, int sampleRate, int channels);

    // The encoder's sink, on the encoder's thread: the socket lives on the thread that
    // sends through it, and each push is one datagram.
    void open() override;
    void push(const uint8_t *payload, int length) override;
    void close() override;

    std::unique_ptr<desktop_audio_encoder> m_encoder;
    std::atomic<AudioRecorder *> m_recorder{nullptr};
    QHostAddress m_address;
    std::unique_ptr<QUdpSocket> m_socket;
    int m_port;
    AudioDatagram m_datagram; // sequence from 0 for this stream
    QByteArray m_encoderName;
    PrivateThread m_thread{this};
};
