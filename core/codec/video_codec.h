// The video half of the codec module: H.264 through FFmpeg's "libx264" for the
// video pipeline, and a window grabber. Plain functions, no Qt.
#pragma once

#include <cstdint>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
typedef struct x264_param_t x264_param_t;

enum { VIDEO_OUTPUT_BUFFER_SIZE = 1048576 };

// One encoder: BGRA frames of the source size in, H.264 of the target size out.
struct video_encoder
{
    const AVCodec *codec;
    AVCodecContext *context;  // its extradata is the global header (SPS and PPS, Annex B)
    AVFrame *picture;         // YUV 4:2:0 planar at the target size; pts counts frames
    uint8_t *picture_buffer;
    int source_width, source_height;
    int target_width, target_height;
    AVPacket *packet;
    SwsContext *converter;
    uint8_t *output_buffer;   // VIDEO_OUTPUT_BUFFER_SIZE bytes; the pipeline encodes into it
    uint32_t conversion_ms, encoding_ms; // of the last encode
};

// Opens "libx264" for BGRA frames of the source size; null (with one log line) when
// the encoder is missing or does not open.
video_encoder *video_encoder_open(int source_width, int source_height, int target_width, int target_height,
                                  int bitrate, int fps, int gop_size, int keyint_min, float qblur, float qcompress,
                                  float max_rate_factor, float buffer_factor);
// The same with the encoder named (tests ask for one that does not exist).
video_encoder *video_encoder_open_named(const char *encoder_name, int source_width, int source_height,
                                        int target_width, int target_height, int bitrate, int fps, int gop_size,
                                        int keyint_min, float qblur, float qcompress, float max_rate_factor,
                                        float buffer_factor);
// Converts and encodes one frame. size: in the capacity of output, out the bytes written
// (0 when the encoder gave nothing or the packet did not fit).
void video_encoder_encode(video_encoder *encoder, const uint8_t *bgra, uint8_t *output, int *size);
void video_encoder_close(video_encoder *encoder);
// The offset of the first four-byte start code (00 00 00 01) that has at least one
// byte after it, or -1; the first packet of a stream is sent from there on.
int video_find_start_code(const uint8_t *data, int size);

// The encoded size for a source: sources above 1920 x 1080 pixels are fitted into
// 1920 x 1080 (1080 x 1920 when portrait), others keep the given target; both even.
void video_target_size(int source_width, int source_height, int target_width, int target_height, int *width,
                       int *height);

// The x264 parameters the encoder opens with, built through x264's own interface.
void video_x264_param(x264_param_t *param, int width, int height, int bitrate, int fps, int gop_size,
                      int keyint_min, float qblur, float qcompress, int rc_max_rate, int rc_buffer_size,
                      int threads);
// Writes the parameter set to the standard error stream, one "param->field: value" line each.
void print_x264_param(const x264_param_t *param);

// The window grabber: BGRA copies of one window (0: the whole screen), with the cursor.
struct window_capture
{
    void *reader;       // the platform's reader of the window
    int width, height;  // the window's size when opened
    uint8_t *buffer;    // width * height * 4 bytes
    int draw_cursor;    // 1 at open
};
// Null when there is no display or the window has no area.
window_capture *window_capture_open(unsigned long window);
// The window's pixels, or null when the read failed.
uint8_t *window_capture_grab(window_capture *capture);
void window_capture_close(window_capture *capture);
