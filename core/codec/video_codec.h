// The video half of the codec module: H.264 through FFmpeg's "libx264" for the
// video pipeline, and a window grabber. Plain functions, no Qt.
#pragma once

#include <cstdint>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
class RowWorkers;
typedef struct x264_param_t x264_param_t;

enum { VIDEO_OUTPUT_BUFFER_SIZE = 1048576 };

// A rectangle of a frame, in pixels.
struct video_rect
{
    int x, y, width, height;
};

// One encoder: BGRA frames of the source size in, H.264 of the target size out.
struct video_encoder
{
    const AVCodec *codec;
    AVCodecContext *context;  // its extradata is the global header (SPS and PPS, Annex B)
    AVFrame *picture;         // the picture last encoded (YUV 4:2:0 at the target size); pts counts frames
    uint8_t *picture_buffer;  // unused: the pictures own their storage (reference-counted)
    int source_width, source_height;
    int target_width, target_height;
    AVPacket *packet;
    SwsContext *converter;    // FFmpeg's scaler, when the target size differs from the source's
    uint8_t *output_buffer;   // VIDEO_OUTPUT_BUFFER_SIZE bytes; the pipeline encodes into it
    uint32_t conversion_ms, encoding_ms; // of the last encode
    // Two pictures, so that the next frame can be converted while the current one is
    // encoded; next_picture is the one the next convert fills. Each remembers which tiles
    // (64 columns by 16 rows) it still lacks from frames converted into the other.
    AVFrame *pictures[2];
    int next_picture;
    uint8_t *stale_tiles[2];  // tiles_across * tiles_down flags each, row by row
    int tiles_across, tiles_down;
    int64_t frames;           // frames encoded so far (the pts of the last)
    RowWorkers *row_workers;  // at the same size or half of it: the threads that convert a whole picture
    int force_key_frame;      // a packet was dropped: the next frame is a key frame, so the picture recovers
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
// (0 when the encoder gave nothing or the packet did not fit; then the next frame is
// encoded as a key frame, so that nothing after it refers to the frame that was lost).
void video_encoder_encode(video_encoder *encoder, const uint8_t *bgra, uint8_t *output, int *size);

// The two halves of an encode, for a caller that overlaps them (the convert of frame n + 1
// may run on one thread while the encode of frame n runs on another; each half is used by
// one thread at a time).
// Converts a BGRA frame of the source size into the picture the next encode takes. With
// first_row and rows giving the only source rows that changed since the frame before
// (rows < 0: all of them may have; 0: none did), only the target rows they reach (plus
// what that picture missed meanwhile) are converted; the rest of the picture is kept.
// Returns the picture, or null when the conversion failed.
AVFrame *video_encoder_convert(video_encoder *encoder, const uint8_t *bgra, int first_row, int rows);
// The same with the source rectangles that changed since the frame before (count < 0: all
// of it may have; 0: nothing did); only the target tiles they reach are converted.
AVFrame *video_encoder_convert_area(video_encoder *encoder, const uint8_t *bgra, const video_rect *rects, int count);
// Notes source rows or rectangles that changed (rows < 0, count < 0: all of it may
// have) for a conversion to come, without converting anything yet: a caller that grabs
// again before it converts keeps what the earlier grab changed.
void video_encoder_mark_changed_rows(video_encoder *encoder, int first_row, int rows);
void video_encoder_mark_changed(video_encoder *encoder, const video_rect *rects, int count);
// Converts what was noted as changed since that picture was last converted.
AVFrame *video_encoder_convert_marked(video_encoder *encoder, const uint8_t *bgra);
// Encodes a picture returned by video_encoder_convert, as video_encoder_encode does.
void video_encoder_encode_picture(video_encoder *encoder, AVFrame *picture, uint8_t *output, int *size);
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
