// The video packet sink toward the receiver's TCP 51030: each packet is a 128-byte
// header followed by its payload, written at once; a send returns only when all of it
// is in the socket, so a slow network slows the pipeline instead of queueing frames.
#pragma once

#include "core/video/video_packet_sink.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QTcpSocket;

// The 32.32 fixed-point seconds of a tick count.
uint64_t videoTimestamp(uint32_t tickMs);
// The 128-byte header of a video packet.
QByteArray videoPacketHeader(uint32_t length, uint16_t type, uint64_t timestamp);

class VideoSocketSink : public VideoPacketSink
{
public:
    // stopRequested: a send in progress gives up (without counting as failed) once it says so.
    VideoSocketSink(const QString &address, int port, std::function<bool()> stopRequested);
    ~VideoSocketSink() override;

    // Connects within 3000 ms; the socket belongs to the calling thread.
    bool open() override;
    int push(const uint8_t *payload, int length, int type) override;
    void close() override;

private:

    QString m_address;
    int m_port;
    std::function<bool()> m_stopRequested;
    std::unique_ptr<QTcpSocket> m_socket;
    bool m_broken = false; // a write failed: the connection is gone, whatever Qt still says
};
