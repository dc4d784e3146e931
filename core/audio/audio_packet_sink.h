// Where the sound encoder's output goes: opened on the encoder's thread before the
// first packet, one push per encoder call's output, closed after the last.
#pragma once

#include <cstdint>

class AudioPacketSink
{
public:
    virtual ~AudioPacketSink() = default;

    virtual void open() = 0;
    virtual void push(const uint8_t *payload, int length) = 0;
    virtual void close() = 0;
};
