/*
 * Each call writes the header a byte at a time and copies the payload behind it, keeping only the
 * sequence counter between calls.
 */
#include "core/audio/audio_datagram.h"

#include <cstring>

int AudioDatagram::build(const uint8_t *payload, int length, uint32_t ticks, uint8_t *out)
{
    if (length < 0 || length > kMaxPayload || (length > 0 && !payload))
        return 0;
    // Clears all kMaxBytes whatever the length, which also leaves header bytes 9 to 11 zero.
    memset(out, 0, kMaxBytes);
    const uint16_t sequence = mSequence++;
    out[0] = 0x80; // version 2, no padding, no extension, no CSRC
    out[1] = 0x60; // no marker, payload type 96
    out[2] = uint8_t(sequence >> 8);
    out[3] = uint8_t(sequence);
    out[4] = uint8_t(ticks >> 24);
    out[5] = uint8_t(ticks >> 16);
    out[6] = uint8_t(ticks >> 8);
    out[7] = uint8_t(ticks);
    out[8] = 0x01;
    if (length > 0)
        memcpy(out + kHeaderBytes, payload, size_t(length));
    return kHeaderBytes + length;
}
