// The RTP-style datagram that carries one encoder call's AAC packets to the
// receiver's audio port: a 12-byte header (version 2, payload type 96, sequence
// and millisecond tick count big-endian, bytes 01 00 00 00), then the payload.
#pragma once

#include <cstdint>

class AudioDatagram
{
public:
    static const int kMaxBytes = 2048;
    static const int kHeaderBytes = 12;
    static const int kMaxPayload = kMaxBytes - kHeaderBytes; // 2036

    // Writes the next datagram into out (kMaxBytes) and returns its length; the
    // sequence number moves on by one (65535 is followed by 0). A payload over
    // kMaxPayload is refused (0) and takes no number.
    int build(const uint8_t *payload, int length, uint32_t ticks, uint8_t *out);

    uint16_t nextSequence() const { return mSequence; }

private:
    uint16_t mSequence = 0;
};
