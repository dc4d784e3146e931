// Where the video pipeline's packets go: opened before the first packet and
// closed after the last, all on the pipeline's own thread.
#pragma once

#include <cstdint>

class VideoPacketSink
{
public:
    virtual ~VideoPacketSink() = default;

    // false: the receiver could not be reached, nothing will be pushed.
    virtual bool open() = 0;
    // One packet of the given type; 0 once it is sent, -1 when the send failed.
    virtual int push(const uint8_t *payload, int length, int type) = 0;
    // Between packets: false once the receiver is known to be gone, so that a stream with
    // no packet to send still learns that it broke.
    virtual bool connected() { return true; }
    virtual void close() = 0;
};
