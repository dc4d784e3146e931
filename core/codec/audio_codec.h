// The sound half of the codec module: turns the captured packets (interleaved
// 32-bit float samples at the device's rate) into AAC packets at 44100 Hz stereo.
// Plain functions around FFmpeg and, where FFmpeg lacks its wrapper, the fdk-aac
// library; no Qt. One handle is used by one thread at a time.
#pragma once

#include <cstdint>

struct AudioEncoder;

// The encoder the receivers expect: AAC-ELD from FFmpeg's fdk-aac wrapper, or from
// the fdk-aac library itself when FFmpeg has no such wrapper and the build has the
// library (TELVANO_HAVE_FDK_AAC is 1).
extern const char kAacEldEncoderName[]; // "libfdk_aac"

// Results of audio_encoder_encode.
enum AudioEncodeResult {
    AUDIO_ENCODE_ERROR = -1, // bad arguments or a failing encoder; nothing more was written
    AUDIO_ENCODE_DONE = 0,   // every packet that was ready is in the output
    AUDIO_ENCODE_MORE = 1    // more packets wait: the output area is full or, for AAC-ELD, already holds
                             // one packet; call again (without input) for the rest
};

// Looks the encoder up by name and opens it (44100 Hz, 2 channels, 192000 bit/s,
// global header; with "libfdk_aac" AAC-ELD in 480-sample frames of signed 16-bit
// samples as raw access units, otherwise the frame size and sample format the
// encoder asks for). Logs the encoder's frame length and delay once. Null when the
// encoder is missing or does not open.
AudioEncoder *audio_encoder_open(const char *encoder_name = kAacEldEncoderName);

// Resamples the input and encodes every complete frame. The packets go back to
// back into out behind the *out_length bytes already there, and *out_length grows
// by their sizes; nothing is written past out_capacity: a packet that does not
// fit waits in the handle for the next call. AAC-ELD packets (raw, without a
// length of their own) go one per call, so that each payload can be decoded. samples may be null when length is
// 0, which only collects what is waiting. Input rate or channel count may change
// between calls.
int audio_encoder_encode(AudioEncoder *handle, const uint8_t *samples, int length, uint8_t *out,
                         int *out_length, int out_capacity, int in_rate, int in_channels);

// Samples per encoded frame at 44100 Hz (480 for AAC-ELD, 1024 for AAC-LC).
int audio_encoder_frame_size(const AudioEncoder *handle);

// How many input sample frames at in_rate, given to the next audio_encoder_encode,
// complete the next frame (at least 1): what the handle already holds counts. It
// may tell a few samples too few, never too many, so that a caller that waits for
// that much input never holds a frame back. 0 for a null handle or a bad rate.
int audio_encoder_input_for_frame(const AudioEncoder *handle, int in_rate, int in_channels);

// The encoder's AudioSpecificConfig (its global header) and its size in bytes; null
// and 0 when the encoder gave none.
const uint8_t *audio_encoder_config(const AudioEncoder *handle, int *size);

// Releases the resampler, the encoder, the frame, the FIFO and the handle; null is fine.
void audio_encoder_close(AudioEncoder *handle);
