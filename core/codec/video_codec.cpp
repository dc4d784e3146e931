/*
 * Turns BGRA pictures into encoded video packets, and fills such pictures from a window with its
 * cursor drawn in. Opening an encoder settles an even target size, opens the codec and makes two
 * YUV pictures, each with its own map of stale tiles. A reported change marks tiles in both maps,
 * because the pictures take turns and each must catch up on its own turn. A conversion brings the
 * next picture up to date, and the encoding step then numbers it, sends it to the codec and
 * gathers the packets. Handles own their buffers and are released by their close functions.
 */
#include "core/codec/video_codec.h"
#include "core/codec/bgra_yuv.h"
#include "core/codec/cursor_draw.h"
#include "logging/log_printf.h"
#include "platform/clock.h"
#include "platform/screencopy.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
#include <x264.h>
}

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace {

// A limit on the area, not on either side: 2560 x 720 is 1843200 pixels and passes, though it is
// wider than 1920.
const int kMaxPixels = 1920 * 1080;

// Module set-up shared with the sound half: quiet FFmpeg logging, once.
void codec_module_setup()
{
    // FFmpeg's log level holds for the whole process, so several encoders opened at once need it
    // set just one time.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Unsigned, so the difference of two readings stays right when the counter wraps between them.
uint32_t now_ms() { return platform::tickCount(); }

// Partial conversions work in tiles of 64 columns by 16 rows of the target. At the same size
// every target pixel pair comes from its own source pixels alone, so converting a tile gives
// the same bytes as converting the whole picture.
const int kBandRows = 16;
// Both tile sides must stay even, so that a tile covers whole chroma samples (32 by 8 in each
// plane). 64 columns are also two full steps of the 32-pixel vector loop, which leaves no
// remainder for the plain one.
const int kTileWidth = 64;

// Tells whether stale tiles can be redone one by one. A halved or scaled target answers no, and is
// then converted whole however little has changed.
bool converts_in_tiles(const video_encoder *enc)
{
    // The height must reach 16 rows because the last band is placed at target_height - 16, which
    // would otherwise be a negative row.
    return enc->target_width == enc->source_width && enc->target_height == enc->source_height &&
           enc->target_height >= kBandRows && enc->row_workers;
}

// Our own conversion serves a target of the source's size or of exactly half of it.
bool halves(int source_width, int source_height, int width, int height)
{
    // The match has to be exact. A 1366 x 768 source with a requested 683 x 384 target gets a
    // width of 684 after rounding to even, and 2 * 684 is not 1366, so it goes through the scaler.
    return source_width == 2 * width && source_height == 2 * height;
}

// Converts the target rows [top, top + rows) (from an even row on), columns [left, left +
// width), from the source, at the same size or halved.
void convert_rows(const video_encoder *enc, const uint8_t *bgra, int left, int top, int width, int rows,
                  AVFrame *picture)
{
    // left and top must be even, since each chroma sample serves two columns and two rows: left 64
    // and top 16 begin at column 32 and row 8 of the chroma planes.
    uint8_t *const planes[3] = {picture->data[0] + size_t(top) * picture->linesize[0] + left,
                                picture->data[1] + size_t(top / 2) * picture->linesize[1] + left / 2,
                                picture->data[2] + size_t(top / 2) * picture->linesize[2] + left / 2};
    // The line sizes may be larger than the width because the frame buffers are aligned, so rows
    // are stepped by these and not by the width.
    const int strides[3] = {picture->linesize[0], picture->linesize[1], picture->linesize[2]};
    // The source rows are taken as packed without padding, four bytes a pixel.
    const size_t stride = size_t(enc->source_width) * 4;
    // When halving, only the offsets into the source double; width and rows still count target
    // pixels.
    if (halves(enc->source_width, enc->source_height, enc->target_width, enc->target_height))
        bgra_to_yuv420_halved(bgra + size_t(2 * top) * stride + size_t(2 * left) * 4, int(stride), width, rows,
                              planes, strides);
    else
        bgra_to_yuv420(bgra + size_t(top) * stride + size_t(left) * 4, int(stride), width, rows, planes, strides);
}

// The whole picture through FFmpeg's scaler, on its threads; false when it fails.
bool scale_whole(video_encoder *enc, const uint8_t *bgra, AVFrame *picture)
{
    // Needed because sws_scale_frame takes whole frames. This one is a shell around the caller's
    // pixels: the free callback does nothing, so releasing the frame leaves them alone.
    AVFrame *source = av_frame_alloc();
    // Wrapped, not copied: the scaler takes a reference to what it reads.
    AVBufferRef *wrapped =
        av_buffer_create(const_cast<uint8_t *>(bgra), size_t(enc->source_width) * enc->source_height * 4,
                         [](void *, uint8_t *) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    bool ok = source && wrapped;
    if (ok) {
        // The frame owns the reference from here on. Clearing the local pointer keeps the unref
        // below from releasing it a second time, while a reference that never reached a frame is
        // still released there.
        source->buf[0] = wrapped;
        wrapped = nullptr;
        source->data[0] = const_cast<uint8_t *>(bgra);
        source->linesize[0] = enc->source_width * 4;
        source->width = enc->source_width;
        source->height = enc->source_height;
        source->format = AV_PIX_FMT_BGRA;
        // Writes into the buffers the picture already has; a negative result is the scaler's error
        // code.
        ok = sws_scale_frame(enc->converter, picture, source) >= 0;
    }
    av_buffer_unref(&wrapped);
    av_frame_free(&source);
    return ok;
}

// Marks the target tiles a changed source rectangle reaches as stale in both pictures; a
// little more when scaling, since a filter reads neighbouring pixels.
void mark_stale(video_encoder *enc, const video_rect &rect)
{
    // Clips the rectangle to the source first. One that lies wholly outside, or has no width or
    // height, marks nothing.
    const int sw = enc->source_width, sh = enc->source_height;
    const int x0 = std::max(rect.x, 0), y0 = std::max(rect.y, 0);
    // Added in 64 bits, because x + width could pass the range of int before it is clipped.
    const int x1 = std::min<int64_t>(int64_t(rect.x) + rect.width, sw), y1 = std::min<int64_t>(int64_t(rect.y) + rect.height, sh);
    if (x1 <= x0 || y1 <= y0)
        return;
    const int tw = enc->target_width, th = enc->target_height;
    const bool scaled = tw != sw || th != sh;
    // Halving counts as scaling here too, so it gets the margin as well.
    const int margin = scaled ? 2 : 0;
    // The near edges round down and the far edges up, so a target pixel that is only partly
    // covered still counts. From 1920 to 1280 columns, source columns 100 to 109 give left = 66 -
    // 2 = 64 and right = 74 + 2 = 76, which is tile 1 alone.
    const int64_t left = int64_t(x0) * tw / sw - margin, top = int64_t(y0) * th / sh - margin;
    const int64_t right = (int64_t(x1) * tw + sw - 1) / sw + margin, bottom = (int64_t(y1) * th + sh - 1) / sh + margin;
    // The margin can push an edge below zero or past the target, so the edges are clamped before
    // they become tile numbers; a negative one would write ahead of the map.
    const int firstTile = int(std::max<int64_t>(0, left) / kTileWidth);
    const int endTile = int((std::min<int64_t>(tw, right) + kTileWidth - 1) / kTileWidth);
    const int firstBand = int(std::max<int64_t>(0, top) / kBandRows);
    // Row r is converted with band r / 16 (the last band, the picture's bottom 16 rows, may
    // begin above its slot and so holds its rows too).
    const int endBand = std::min(int((std::min<int64_t>(th, bottom) + kBandRows - 1) / kBandRows), enc->tiles_down);
    // Both maps get the mark: the next conversion clears it for one picture only, and the other
    // still lacks the change.
    for (int i = 0; i < 2; ++i)
        for (int b = firstBand; b < endBand; ++b)
            std::memset(enc->stale_tiles[i] + size_t(b) * enc->tiles_across + firstTile, 1,
                        size_t(std::max(0, endTile - firstTile)));
}

// The converter's threads: the machine's cores, as the encoder's slice threads take.
int conversion_threads()
{
    // The bounds matter for the scaler, which is handed this number as it is; RowWorkers clamps
    // its own count to the same range.
    const int cores = av_cpu_count();
    return cores < 1 ? 1 : (cores > 16 ? 16 : cores);
}

} // namespace

// The requested target is used only while the source stays within the pixel limit. A larger source
// ignores it and is fitted, with its proportions kept, into 1920 x 1080 or, when it is not wider
// than high, into 1080 x 1920. Both results are then rounded up to even numbers, as 4:2:0 chroma
// needs: 683 becomes 684.
void video_target_size(int source_width, int source_height, int target_width, int target_height, int *width,
                       int *height)
{
    int w = target_width;
    int h = target_height;
    // Multiplied as doubles, since the product of two large int sides could overflow.
    if (double(source_width) * double(source_height) > double(kMaxPixels)) {
        float xscale, yscale;
        if (source_width > source_height) {
            xscale = float(source_width) / 1920.0f;
            yscale = float(source_height) / 1080.0f;
        } else {
            xscale = float(source_width) / 1080.0f;
            yscale = float(source_height) / 1920.0f;
        }
        // The larger ratio makes both sides fit. For 2560 x 1600 the ratios are 1.333 and 1.481;
        // dividing by 1.481 ends at 1728 x 1080, while 1.333 would leave 1200 rows.
        const float scale = xscale > yscale ? xscale : yscale;
        w = int(float(source_width) / scale);
        h = int(float(source_height) / scale);
    }
    *width = (w + 1) & ~1;
    *height = (h + 1) & ~1;
}

// video_encoder_open_named only prints the result; the encoder itself is configured through
// FFmpeg's context. A setting changed there must be changed here as well, or the printed values no
// longer describe the encoder.
void video_x264_param(x264_param_t *param, int width, int height, int bitrate, int fps, int gop_size,
                      int keyint_min, float qblur, float qcompress, int rc_max_rate, int rc_buffer_size, int threads)
{
    // The same settings FFmpeg's libx264 wrapper hands to x264 for our encoder context.
    x264_param_default_preset(param, "superfast", "zerolatency");
    param->i_log_level = X264_LOG_DEBUG;
    param->i_csp = X264_CSP_I420;
    param->i_bitdepth = 8;
    // x264 counts rates and the buffer in kilobits, so 4000000 becomes 4000 and a remainder below
    // 1000 is dropped.
    param->rc.i_bitrate = bitrate / 1000;
    param->rc.i_rc_method = X264_RC_ABR;
    param->rc.i_vbv_buffer_size = rc_buffer_size / 1000;
    param->rc.i_vbv_max_bitrate = rc_max_rate / 1000;
    param->rc.f_qcompress = qcompress;
    param->rc.f_qblur = qblur;
    param->i_keyint_max = gop_size;
    param->i_keyint_min = keyint_min;
    param->i_bframe = 0;
    param->i_frame_reference = 1;
    param->i_width = width;
    param->i_height = height;
    // 0:1 is FFmpeg's unset sample aspect ratio, which is what the encoder context is left with.
    param->vui.i_sar_width = 0;
    param->vui.i_sar_height = 1;
    param->i_fps_num = fps;
    param->i_fps_den = 1;
    // One tick is one frame, the same time base as the context's, so timestamps are plain frame
    // numbers.
    param->i_timebase_num = 1;
    param->i_timebase_den = fps;
    param->i_threads = threads;
    // The threads share out the slices of one frame. Threads that each took a frame of their own
    // would hold frames back and add delay.
    param->b_sliced_threads = 1;
    param->b_interlaced = 0;
    param->b_repeat_headers = 0; // global header: the parameter sets go to extradata only
    // Units begin with start codes, the form video_find_start_code looks for, instead of length
    // fields.
    param->b_annexb = 1;
    param->vui.b_fullrange = 0;
}

// Writes one line per field to stderr through three small helpers, one for each kind of value.
void print_x264_param(const x264_param_t *p)
{
    FILE *out = stderr;
    // Takes int because the format is %d, hence the casts at the unsigned fields; an unsigned
    // value above the int range shows up as negative.
    auto d = [out](const char *label, int value) { std::fprintf(out, "param->%s: %d\n", label, value); };
    auto f = [out](const char *label, double value) { std::fprintf(out, "param->%s: %f\n", label, value); };
    // Several of the file name fields are null unless set, and passing null to %s is undefined.
    auto s = [out](const char *label, const char *value) {
        std::fprintf(out, "param->%s: %s\n", label, value ? value : "(null)");
    };
    d("cpu", int(p->cpu));
    d("i_threads", p->i_threads);
    d("i_lookahead_threads", p->i_lookahead_threads);
    d("b_sliced_threads", p->b_sliced_threads);
    d("b_deterministic", p->b_deterministic);
    d("b_cpu_independent", p->b_cpu_independent);
    d("i_sync_lookahead", p->i_sync_lookahead);
    d("i_width", p->i_width);
    d("i_height", p->i_height);
    d("i_csp", p->i_csp);
    d("i_level_idc", p->i_level_idc);
    d("i_frame_total", p->i_frame_total);
    d("i_nal_hrd", p->i_nal_hrd);
    d("vui.i_sar_height", p->vui.i_sar_height);
    d("vui.i_sar_width", p->vui.i_sar_width);
    d("vui.i_overscan", p->vui.i_overscan);
    d("vui.i_vidformat", p->vui.i_vidformat);
    d("vui.b_fullrange", p->vui.b_fullrange);
    d("vui.i_colorprim", p->vui.i_colorprim);
    d("vui.i_transfer", p->vui.i_transfer);
    d("vui.i_colmatrix", p->vui.i_colmatrix);
    d("vui.i_chroma_loc", p->vui.i_chroma_loc);
    d("i_frame_reference", p->i_frame_reference);
    d("i_dpb_size", p->i_dpb_size);
    d("i_keyint_max", p->i_keyint_max);
    d("i_keyint_min", p->i_keyint_min);
    d("i_scenecut_threshold", p->i_scenecut_threshold);
    d("b_intra_refresh", p->b_intra_refresh);
    d("i_bframe", p->i_bframe);
    d("i_bframe_adaptive", p->i_bframe_adaptive);
    d("i_bframe_bias", p->i_bframe_bias);
    d("i_bframe_pyramid", p->i_bframe_pyramid);
    d("b_open_gop", p->b_open_gop);
    d("b_bluray_compat", p->b_bluray_compat);
    d("i_avcintra_class", p->i_avcintra_class);
    d("b_deblocking_filter", p->b_deblocking_filter);
    d("i_deblocking_filter_alphac0", p->i_deblocking_filter_alphac0);
    d("i_deblocking_filter_beta", p->i_deblocking_filter_beta);
    d("b_cabac", p->b_cabac);
    d("i_cabac_init_idc", p->i_cabac_init_idc);
    d("b_interlaced", p->b_interlaced);
    d("b_constrained_intra", p->b_constrained_intra);
    d("i_cqm_preset", p->i_cqm_preset);
    s("psz_cqm_file", p->psz_cqm_file);
    d("i_log_level", p->i_log_level);
    d("b_full_recon", p->b_full_recon);
    s("psz_dump_yuv", p->psz_dump_yuv);
    d("analyse.intra", int(p->analyse.intra));
    d("analyse.inter", int(p->analyse.inter));
    d("analyse.b_transform_8x8", p->analyse.b_transform_8x8);
    d("analyse.i_weighted_pred", p->analyse.i_weighted_pred);
    d("analyse.b_weighted_bipred", p->analyse.b_weighted_bipred);
    d("analyse.i_direct_mv_pred", p->analyse.i_direct_mv_pred);
    d("analyse.i_chroma_qp_offset", p->analyse.i_chroma_qp_offset);
    d("analyse.i_me_method", p->analyse.i_me_method);
    d("analyse.i_me_range", p->analyse.i_me_range);
    d("analyse.i_mv_range", p->analyse.i_mv_range);
    d("analyse.i_mv_range_thread", p->analyse.i_mv_range_thread);
    d("analyse.i_subpel_refine", p->analyse.i_subpel_refine);
    d("analyse.b_chroma_me", p->analyse.b_chroma_me);
    d("analyse.b_mixed_references", p->analyse.b_mixed_references);
    d("analyse.i_trellis", p->analyse.i_trellis);
    d("analyse.b_fast_pskip", p->analyse.b_fast_pskip);
    d("analyse.b_dct_decimate", p->analyse.b_dct_decimate);
    d("analyse.i_noise_reduction", p->analyse.i_noise_reduction);
    f("analyse.f_psy_rd", p->analyse.f_psy_rd);
    f("analyse.f_psy_trellis", p->analyse.f_psy_trellis);
    d("analyse.b_psy", p->analyse.b_psy);
    d("analyse.b_mb_info", p->analyse.b_mb_info);
    d("analyse.b_mb_info_update", p->analyse.b_mb_info_update);
    // The deadzone array has two entries ({inter, intra}); the line keeps its old label
    // and shows the intra one instead of reading past the array.
    d("analyse.i_luma_deadzone[2]", p->analyse.i_luma_deadzone[1]);
    d("analyse.b_psnr", p->analyse.b_psnr);
    d("analyse.b_ssim", p->analyse.b_ssim);
    d("rc.i_rc_method", p->rc.i_rc_method);
    d("rc.i_qp_constant", p->rc.i_qp_constant);
    d("rc.i_qp_min", p->rc.i_qp_min);
    d("rc.i_qp_max", p->rc.i_qp_max);
    d("rc.i_qp_step", p->rc.i_qp_step);
    d("rc.i_bitrate", p->rc.i_bitrate);
    f("rc.f_rf_constant", p->rc.f_rf_constant);
    f("rc.f_rf_constant_max", p->rc.f_rf_constant_max);
    f("rc.f_rate_tolerance", p->rc.f_rate_tolerance);
    d("rc.i_vbv_max_bitrate", p->rc.i_vbv_max_bitrate);
    d("rc.i_vbv_buffer_size", p->rc.i_vbv_buffer_size);
    f("rc.f_vbv_buffer_init", p->rc.f_vbv_buffer_init);
    f("rc.f_ip_factor", p->rc.f_ip_factor);
    f("rc.f_pb_factor", p->rc.f_pb_factor);
    d("rc.b_filler", p->rc.b_filler);
    d("rc.i_aq_mode", p->rc.i_aq_mode);
    f("rc.f_aq_strength", p->rc.f_aq_strength);
    d("rc.b_mb_tree", p->rc.b_mb_tree);
    d("rc.i_lookahead", p->rc.i_lookahead);
    d("rc.b_stat_write", p->rc.b_stat_write);
    s("rc.psz_stat_out", p->rc.psz_stat_out);
    d("rc.b_stat_read", p->rc.b_stat_read);
    s("rc.psz_stat_in", p->rc.psz_stat_in);
    f("rc.f_qcompress", p->rc.f_qcompress);
    f("rc.f_qblur", p->rc.f_qblur);
    f("rc.f_complexity_blur", p->rc.f_complexity_blur);
    d("rc.i_zones", p->rc.i_zones);
    s("rc.psz_zones", p->rc.psz_zones);
    d("crop_rect.i_left", int(p->crop_rect.i_left));
    d("crop_rect.i_top", int(p->crop_rect.i_top));
    d("crop_rect.i_right", int(p->crop_rect.i_right));
    d("crop_rect.i_bottom", int(p->crop_rect.i_bottom));
    d("i_frame_packing", p->i_frame_packing);
    d("b_aud", p->b_aud);
    d("b_repeat_headers", p->b_repeat_headers);
    d("b_annexb", p->b_annexb);
    d("i_sps_id", p->i_sps_id);
    d("b_vfr_input", p->b_vfr_input);
    d("b_pulldown", p->b_pulldown);
    d("i_fps_num", int(p->i_fps_num));
    d("i_fps_den", int(p->i_fps_den));
    d("i_timebase_num", int(p->i_timebase_num));
    d("i_timebase_den", int(p->i_timebase_den));
    d("b_tff", p->b_tff);
    d("b_pic_struct", p->b_pic_struct);
    d("b_fake_interlaced", p->b_fake_interlaced);
    d("b_stitchable", p->b_stitchable);
    d("b_opencl", p->b_opencl);
    d("i_opencl_device", p->i_opencl_device);
    s("psz_clbin_file", p->psz_clbin_file);
    d("i_slice_max_size", p->i_slice_max_size);
    d("i_slice_max_mbs", p->i_slice_max_mbs);
    d("i_slice_min_mbs", p->i_slice_min_mbs);
    d("i_slice_count", p->i_slice_count);
    d("i_slice_count_max", p->i_slice_count_max);
    std::fflush(out);
}

video_encoder *video_encoder_open(int source_width, int source_height, int target_width, int target_height,
                                  int bitrate, int fps, int gop_size, int keyint_min, float qblur, float qcompress,
                                  float max_rate_factor, float buffer_factor)
{
    return video_encoder_open_named("libx264", source_width, source_height, target_width, target_height, bitrate,
                                    fps, gop_size, keyint_min, qblur, qcompress, max_rate_factor, buffer_factor);
}

// Builds the handle step by step. Once it is allocated, each failure closes what exists so far and
// returns null, so the caller gets a complete encoder or none. A handle that is returned must be
// released with video_encoder_close.
video_encoder *video_encoder_open_named(const char *encoder_name, int source_width, int source_height,
                                        int target_width, int target_height, int bitrate, int fps, int gop_size,
                                        int keyint_min, float qblur, float qcompress, float max_rate_factor,
                                        float buffer_factor)
{
    // The rate is checked as well because it becomes the denominator of the time base.
    if (source_width <= 0 || source_height <= 0 || fps <= 0) {
        log_printf("video encoder: bad frame size %dx%d or rate %d\n", source_width, source_height, fps);
        return nullptr;
    }
    // The zeroes matter: video_encoder_close can run on a half-built handle because whatever was
    // not made yet is null, and the frame count, the picture turn and the key frame flag start at
    // 0.
    auto *enc = static_cast<video_encoder *>(std::calloc(1, sizeof(video_encoder)));
    if (!enc)
        return nullptr;
    int width = 0, height = 0;
    // The codec, the pictures and the tiles use this settled size from here on, not the requested
    // one.
    video_target_size(source_width, source_height, target_width, target_height, &width, &height);
    log_printf("encoder video width: %d ,height : %d \n", width, height);
    enc->source_width = source_width;
    enc->source_height = source_height;
    enc->target_width = width;
    enc->target_height = height;

    codec_module_setup();
    enc->codec = avcodec_find_encoder_by_name(encoder_name);
    if (!enc->codec) {
        log_printf("video encoder \"%s\" not found\n", encoder_name);
        video_encoder_close(enc);
        return nullptr;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(enc->codec);
    // Stored before the check and the setup, so that closing the handle frees the context on any
    // later failure.
    enc->context = ctx;
    if (!ctx) {
        video_encoder_close(enc);
        return nullptr;
    }
    const int threads = av_cpu_count();
    ctx->bit_rate = bitrate;
    ctx->width = width;
    ctx->height = height;
    log_printf("Code name is %s,cpuCount is %d", enc->codec->name, threads);
    ctx->flags2 |= AV_CODEC_FLAG2_FAST;
    ctx->thread_count = threads;
    // Slice threads work together on one frame, so more cores do not add frames of delay.
    ctx->thread_type = FF_THREAD_SLICE;
    // With the global header the parameter sets are kept in the context's extradata and not
    // repeated in the packets, so a decoder has to be given them separately.
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->time_base = AVRational{1, fps};
    ctx->gop_size = gop_size;
    ctx->keyint_min = keyint_min;
    ctx->qblur = qblur;
    ctx->qcompress = qcompress;
    // Both limits scale with the bit rate. At 4000000 bit/s a rate factor of 1.5 allows peaks of
    // 6000000, and a buffer factor of 0.5 gives a buffer of 2000000 bits, half a second at the
    // average rate.
    ctx->rc_max_rate = int64_t(float(bitrate) * max_rate_factor);
    ctx->rc_buffer_size = int(float(bitrate) * buffer_factor);
    // Without B-frames no frame waits for a later one, and packets leave in the order the pictures
    // came.
    ctx->max_b_frames = 0;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->refs = 1;

    // These are the encoder's private options. avcodec_open2 takes out the ones it recognises and
    // leaves the others in the dictionary, so an encoder without a preset or tune can still open,
    // and the rest is freed right after.
    AVDictionary *options = nullptr;
    av_dict_set(&options, "preset", "superfast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    // Tested on the encoder that was found, because these parameters mean nothing for another one.
    if (std::strcmp(enc->codec->name, "libx264") == 0) {
        x264_param_t param;
        video_x264_param(&param, width, height, bitrate, fps, gop_size, keyint_min, qblur, qcompress,
                         int(ctx->rc_max_rate), ctx->rc_buffer_size, threads);
        print_x264_param(&param);
    }
    const int opened = avcodec_open2(ctx, enc->codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
        log_printf("video encoder \"%s\" did not open (%d)\n", encoder_name, opened);
        video_encoder_close(enc);
        return nullptr;
    }

    // Rounded up, so that a partial tile at the right or bottom edge has an entry: 1920 x 1080
    // gives 30 by 68, or 2040 tiles.
    enc->tiles_across = (width + kTileWidth - 1) / kTileWidth;
    enc->tiles_down = (height + kBandRows - 1) / kBandRows;
    const int tiles = enc->tiles_across * enc->tiles_down;
    // With two pictures in turn, the one handed out last is left untouched by the next conversion.
    for (int i = 0; i < 2; ++i) {
        AVFrame *picture = av_frame_alloc();
        // Put into the handle at once, so that the failure paths below free it.
        enc->pictures[i] = picture;
        if (!picture) {
            video_encoder_close(enc);
            return nullptr;
        }
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = width;
        picture->height = height;
        picture->pts = 0;
        // Reference-counted, so that handing it to the encoder copies nothing.
        enc->stale_tiles[i] = static_cast<uint8_t *>(std::malloc(size_t(tiles)));
        if (av_frame_get_buffer(picture, 32) < 0 || !enc->stale_tiles[i]) {
            video_encoder_close(enc);
            return nullptr;
        }
        // New buffers hold no picture yet, so the first conversion of each has to cover all of it.
        std::memset(enc->stale_tiles[i], 1, size_t(tiles));
    }
    enc->picture = enc->pictures[0];

    // At the same size or half of it the picture is converted by our own row loops on a few
    // threads; any other size goes through FFmpeg's scaler, which runs on threads of its own.
    const bool scaled = !(width == source_width && height == source_height) &&
                        !halves(source_width, source_height, width, height);
    if (!scaled) {
        try {
            enc->row_workers = new RowWorkers(conversion_threads());
        } catch (const std::exception &) {
            enc->row_workers = nullptr;
        }
    } else {
        // Only a real enlargement is interpolated. The 8 columns of slack keep a width that was
        // merely rounded up to even, such as 1365 to 1366, on the cheaper point filter.
        const int flags = width > source_width + 8 ? SWS_FAST_BILINEAR : SWS_POINT;
        enc->converter = sws_alloc_context();
        if (enc->converter) {
            // The options have to be in place before sws_init_context, which builds the filters
            // and threads from them.
            av_opt_set_int(enc->converter, "srcw", source_width, 0);
            av_opt_set_int(enc->converter, "srch", source_height, 0);
            av_opt_set_int(enc->converter, "src_format", AV_PIX_FMT_BGRA, 0);
            av_opt_set_int(enc->converter, "dstw", width, 0);
            av_opt_set_int(enc->converter, "dsth", height, 0);
            av_opt_set_int(enc->converter, "dst_format", AV_PIX_FMT_YUV420P, 0);
            av_opt_set_int(enc->converter, "sws_flags", flags, 0);
            av_opt_set_int(enc->converter, "threads", conversion_threads(), 0);
            if (sws_init_context(enc->converter, nullptr, nullptr) < 0) {
                sws_freeContext(enc->converter);
                enc->converter = nullptr;
            }
        }
    }
    enc->packet = av_packet_alloc();
    enc->output_buffer = static_cast<uint8_t *>(std::malloc(VIDEO_OUTPUT_BUFFER_SIZE));
    // Just one of the two converters is made, so the check asks for the one this size needs.
    if ((scaled ? !enc->converter : !enc->row_workers) || !enc->packet || !enc->output_buffer) {
        log_printf("video encoder: converter or buffers could not be made\n");
        video_encoder_close(enc);
        return nullptr;
    }
    return enc;
}

// Converts and encodes a whole frame in one call. *size carries the capacity in and the number of
// bytes written out.
void video_encoder_encode(video_encoder *enc, const uint8_t *bgra, uint8_t *output, int *size)
{
    const int capacity = size ? *size : 0;
    // Zeroed before the checks, so that an early return never leaves the capacity standing as if
    // it were a packet's length.
    if (size)
        *size = 0;
    if (!enc || !bgra || !output || !size)
        return;
    // A row count of -1 marks everything as changed. Should the conversion return null, the
    // encoding step reports 0 bytes.
    AVFrame *picture = video_encoder_convert(enc, bgra, 0, -1);
    *size = capacity;
    video_encoder_encode_picture(enc, picture, output, size);
}

// Zero rows means nothing changed, whatever first_row says. A band that starts inside the frame
// and runs past its bottom is clipped when its tiles are marked.
void video_encoder_mark_changed_rows(video_encoder *enc, int first_row, int rows)
{
    if (!enc)
        return;
    // Rows outside the frame say nothing trustworthy: all of it is converted.
    if (rows < 0 || (rows > 0 && (first_row < 0 || first_row >= enc->source_height))) {
        video_encoder_mark_changed(enc, nullptr, -1);
        return;
    }
    const video_rect band = {0, first_row, enc->source_width, rows};
    video_encoder_mark_changed(enc, &band, rows > 0 ? 1 : 0);
}

// Marks add up until each picture has been converted, so several calls may come before one
// conversion. A negative count or a null list means the whole frame; a count of 0 with a list
// marks nothing.
void video_encoder_mark_changed(video_encoder *enc, const video_rect *rects, int count)
{
    if (!enc)
        return;
    if (count < 0 || !rects) {
        for (int i = 0; i < 2; ++i)
            std::memset(enc->stale_tiles[i], 1, size_t(enc->tiles_across * enc->tiles_down));
        return;
    }
    for (int i = 0; i < count; ++i)
        mark_stale(enc, rects[i]);
}

// Marking and converting in one step, for a change given as a band of rows.
AVFrame *video_encoder_convert(video_encoder *enc, const uint8_t *bgra, int first_row, int rows)
{
    if (!enc || !bgra)
        return nullptr;
    video_encoder_mark_changed_rows(enc, first_row, rows);
    return video_encoder_convert_marked(enc, bgra);
}

// The same for a change given as rectangles, which are in source pixels, not target pixels.
AVFrame *video_encoder_convert_area(video_encoder *enc, const uint8_t *bgra, const video_rect *rects, int count)
{
    if (!enc || !bgra)
        return nullptr;
    video_encoder_mark_changed(enc, rects, count);
    return video_encoder_convert_marked(enc, bgra);
}

// bgra must hold the complete source frame even after a small change, because this picture also
// owes the tiles marked while the other one had its turn. A tile marked once is thus converted
// twice, in two successive calls. The result belongs to the handle and is written again two
// conversions later, so it must not be freed.
AVFrame *video_encoder_convert_marked(video_encoder *enc, const uint8_t *bgra)
{
    if (!enc || !bgra)
        return nullptr;
    const uint32_t start = now_ms();
    // The turn passes on even if this conversion fails. The marks of this picture are kept then,
    // so its tiles are redone when it comes round again.
    const int index = enc->next_picture;
    enc->next_picture ^= 1;
    AVFrame *picture = enc->pictures[index];
    // The encoder gives its reference back once it has taken the picture in; should it
    // still hold one, the picture is copied rather than changed under it.
    if (!av_frame_is_writable(picture) && av_frame_make_writable(picture) < 0)
        return nullptr;

    const int tiles = enc->tiles_across * enc->tiles_down;
    const uint8_t *stale = enc->stale_tiles[index];
    // The map holds only 0 and 1, so finding no zero byte means that every tile is stale.
    const bool whole = std::memchr(stale, 0, size_t(tiles)) == nullptr;
    bool ok = true;
    // A full conversion is shared among the worker threads, while the tile path below runs on the
    // calling thread alone. A target that cannot use tiles comes this way even when nothing is
    // marked.
    if (whole || !converts_in_tiles(enc)) {
        // run returns only when all parts are done, so the lambda may safely refer to locals of
        // this call.
        if (enc->row_workers)
            enc->row_workers->run(enc->target_height, [&](int first, int rows) {
                // Parts start on even rows and share no chroma row: with 1080 rows in 8 parts, the
                // second covers rows 134 to 269.
                convert_rows(enc, bgra, 0, first, enc->target_width, rows, picture);
            });
        else
            ok = scale_whole(enc, bgra, picture);
    } else {
        // Each band of 16 rows, in runs of stale tiles side by side; the last band of the
        // picture ends at its bottom, the last tile of a row at its right edge.
        const int tw = enc->target_width, th = enc->target_height;
        for (int b = 0; b < enc->tiles_down; ++b) {
            const uint8_t *row = stale + size_t(b) * enc->tiles_across;
            // 1080 rows make 68 bands, and the last would begin at row 1072 with only 8 rows left.
            // It begins at 1064 instead; the 8 rows it shares with the band above come out the
            // same, being read from the same source.
            const int top = std::min(b * kBandRows, th - kBandRows);
            // No step in the loop head: t moves past one clean tile, or past a whole run of stale
            // ones.
            for (int t = 0; t < enc->tiles_across;) {
                if (!row[t]) {
                    ++t;
                    continue;
                }
                // One call for a run saves setting up each tile. Stale flags 0 1 1 0 1 give one
                // call for columns 64 to 191 and another from column 256 on.
                int end = t;
                while (end < enc->tiles_across && row[end])
                    ++end;
                const int left = t * kTileWidth;
                // The last tile is cut at the right edge. A 1366-column target has its last tile
                // at 1344 with 22 columns, an even width because the target's is.
                convert_rows(enc, bgra, left, top, std::min(end * kTileWidth, tw) - left, kBandRows, picture);
                t = end;
            }
        }
    }
    if (!ok) {
        log_printf("video encoder: conversion failed\n");
        // Part of the picture may already be overwritten, so no tile of it can be taken as
        // current.
        std::memset(enc->stale_tiles[index], 1, size_t(tiles));
        return nullptr;
    }
    // Cleared only after success and only for this picture; the other map keeps its marks for its
    // own turn.
    std::memset(enc->stale_tiles[index], 0, size_t(tiles));
    enc->conversion_ms = now_ms() - start;
    return picture;
}

// Sends one converted picture to the codec and gathers its packets in output. As above, *size is
// the capacity going in and the bytes written coming out, and it stays 0 when the codec refuses
// the picture.
void video_encoder_encode_picture(video_encoder *enc, AVFrame *picture, uint8_t *output, int *size)
{
    const int capacity = size ? *size : 0;
    if (size)
        *size = 0;
    if (!enc || !picture || !output || !size)
        return;
    const uint32_t start = now_ms();
    // Frame numbers from 1 on, in ticks of 1 / fps. They must keep rising for the encoder, which
    // is why the handle counts them and not the picture, whose own pts is stale from its last
    // turn.
    picture->pts = ++enc->frames;
    // The frames after a dropped one would refer to a picture the receiver never got, and
    // the next regular key frame may be hours away.
    picture->pict_type = enc->force_key_frame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Cleared before the packets are read, because an overflow below sets it again for the next
    // frame.
    enc->force_key_frame = 0;
    enc->picture = picture;
    int written = 0;
    bool dropped = false;
    if (avcodec_send_frame(enc->context, picture) == 0) {
        // Zero latency gives one packet per frame; any more are appended while they fit.
        while (avcodec_receive_packet(enc->context, enc->packet) == 0) {
            const int needed = enc->packet->size;
            // After an overflow the loop still reads the remaining packets, so that none is left
            // to turn up with the next frame. With a capacity of 100000 and packets of 80000 and
            // 30000, the first is copied, the second does not fit and the reported size is 0.
            if (written + needed > capacity) {
                std::printf("Frame too large for buffer (size: %d needed: %d)\n", capacity, written + needed);
                std::fflush(stdout);
                enc->force_key_frame = 1;
                dropped = true;
            } else {
                std::memcpy(output + written, enc->packet->data, size_t(needed));
                written += needed;
            }
            av_packet_unref(enc->packet);
        }
    }
    // A frame in part is no frame: the receiver gets all of it or nothing.
    *size = dropped ? 0 : written;
    enc->encoding_ms = now_ms() - start;
}

// Finds the first four-byte start code and returns the offset of its first zero, so the unit's
// header byte is at that offset + 4; -1 when there is none.
int video_find_start_code(const uint8_t *data, int size)
{
    // Stopping at size - 5 guarantees a byte behind the code: 0 0 0 1 alone gives -1, and with one
    // more byte it gives 0. Sizes below 5 read nothing.
    for (int i = 0; i <= size - 5; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1)
            return i;
    }
    return -1;
}

// Works on a half-built handle too, since the release calls used here accept null. No conversion
// or encoding may still be running on the handle.
void video_encoder_close(video_encoder *enc)
{
    if (!enc)
        return;
    sws_freeContext(enc->converter);
    // The destructor wakes the worker threads and joins them.
    delete enc->row_workers;
    avcodec_free_context(&enc->context);
    for (int i = 0; i < 2; ++i) {
        av_frame_free(&enc->pictures[i]);
        std::free(enc->stale_tiles[i]);
    }
    // Only an alias of one of the two pictures freed above, so it is cleared and not freed.
    enc->picture = nullptr;
    av_packet_free(&enc->packet);
    std::free(enc->output_buffer);
    std::free(enc);
}

// Opens the reader and a buffer of the size the window has now; later grabs keep that size. Null
// when the window cannot be read, has no area, or memory runs out.
window_capture *window_capture_open(unsigned long window)
{
    std::unique_ptr<platform::ScreenCopy> reader = platform::openScreenCopy(window);
    if (!reader)
        return nullptr;
    const platform::ScreenSize size = reader->size();
    if (size.width <= 0 || size.height <= 0)
        return nullptr;
    auto *capture = static_cast<window_capture *>(std::calloc(1, sizeof(window_capture)));
    if (!capture)
        return nullptr;
    capture->width = size.width;
    capture->height = size.height;
    // Four bytes a pixel without row padding, the layout the encoder's conversion expects of its
    // source.
    capture->buffer = static_cast<uint8_t *>(std::calloc(size_t(size.width) * size.height, 4));
    capture->draw_cursor = 1;
    if (!capture->buffer) {
        std::free(capture);
        return nullptr;
    }
    // Handed over last: until this point the smart pointer destroys the reader on every early
    // return.
    capture->reader = reader.release();
    return capture;
}

// Returns the handle's own buffer, which the next grab overwrites and the caller must not free.
// Null when the copy fails.
uint8_t *window_capture_grab(window_capture *capture)
{
    if (!capture)
        return nullptr;
    auto *reader = static_cast<platform::ScreenCopy *>(capture->reader);
    if (!reader->copy(capture->buffer, capture->width, capture->height))
        return nullptr;
    // Drawn after the copy, which would otherwise paint over it.
    if (capture->draw_cursor) {
        platform::CursorImage cursor;
        // A cursor image that starts left of or above the picture is left out entirely; one that
        // runs over the right or bottom edge is clipped while blending. The size check keeps the
        // blend from reading past the end of the pixel list.
        if (reader->cursor(cursor) && cursor.x >= 0 && cursor.y >= 0 &&
            cursor.pixels.size() >= size_t(cursor.width) * size_t(cursor.height))
            cursor_draw::blendArgb(capture->buffer, capture->width, capture->height, cursor.x, cursor.y,
                                   cursor.pixels.data(), cursor.width, cursor.height, cursor.width);
    }
    return capture->buffer;
}

void window_capture_close(window_capture *capture)
{
    if (!capture)
        return;
    // Cast back to its real type, so that the reader's destructor runs. The handle itself came
    // from calloc, hence free for the rest.
    delete static_cast<platform::ScreenCopy *>(capture->reader);
    std::free(capture->buffer);
    std::free(capture);
}
