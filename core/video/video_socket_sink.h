// The video packet sink toward the receiver's TCP 51030: each packet is a 128-byte
// header followed by its payload, written at once; a send returns only when all of it
// is in the socket, so a slow network slows the pipeline instead of queueing frames.
// A packet goes out whole or not at all, and what the receiver sends on this
// connection (it has nothing to say here) is read and dropped.
#pragma once

#include "core/video/video_packet_sink.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QTcpSocket;

// The 32.32 fixed-point seconds of a tick count.
uint64_t videoTimestamp(uint32_t tickMs);
// The 128-byte header of a video packet.
QByteArray videoPacketHeader(uint32_t length, uint16_t type, uint64_t timestamp);

class VideoSocketSink : public VideoPacketSink
{
public:
    // How long a packet already under way may still take once a stop is asked for: a
    // receiver that stopped reading cannot hold the stop up for longer.
    static const int StopGraceMs = 1000;

    // stopRequested: a packet not yet begun is not sent once it says so; one under way
    // is finished within the grace (neither counts as failed).
    VideoSocketSink(const QString &address, int port, std::function<bool()> stopRequested);
    ~VideoSocketSink() override;

    // Connects within 3000 ms; the socket belongs to the calling thread.
    bool open() override;
    int push(const uint8_t *payload, int length, int type) override;
    // May be asked from another thread than push's; while a push is under way it
    // answers what is known (the push finds out by itself).
    bool connected() override;
    // Between packets: drops what waits first, so that the close is no reset.
    void close() override;

private:
    // Drops what the receiver sent; false once it has closed or the connection is gone.
    bool dropIncoming();

    QString m_address;
    int m_port;
    std::function<bool()> m_stopRequested;
    std::unique_ptr<QTcpSocket> m_socket;
    std::mutex m_sending; // push, the check between packets and close take turns on the socket
    std::atomic<bool> m_broken{false}; // the connection is gone, whatever Qt still says
};
