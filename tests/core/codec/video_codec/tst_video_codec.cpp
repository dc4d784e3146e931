// The video encoder: the target-size rule, pictures that survive a round trip
// through FFmpeg's own H.264 decoder, the parameter dump and failed opens.
#include "core/codec/video_codec.h"
#include "core/codec/bgra_yuv.h"

#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
#include <x264.h>
}

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// The channels are plain ints, not bytes, so the tests can subtract two colours and take qAbs of
// the difference without wrapping below zero.
struct Color
{
    int r, g, b;
};

// A BGRA frame in four quadrants: top-left, top-right, bottom-left, bottom-right.
std::vector<uint8_t> quadrants(int width, int height, const Color (&colors)[4])
{
    // The cast comes first so that the whole product is computed in size_t and not in int.
    std::vector<uint8_t> frame(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The lower half adds 2 and the right half adds 1 to the index. In a 320x240 frame the
            // pixel x=200, y=150 gives 2 + 1 = 3, the bottom-right colour. With an odd size the
            // middle row or column belongs to the lower or right half.
            const Color &c = colors[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
            uint8_t *p = &frame[(size_t(y) * width + x) * 4];
            // The bytes go in as blue, green, red, alpha, the reverse of the field order in Color;
            // swapping two of them here would make the round-trip colour checks fail.
            p[0] = uint8_t(c.b);
            p[1] = uint8_t(c.g);
            p[2] = uint8_t(c.r);
            p[3] = 0xff;
        }
    }
    return frame;
}

// NAL unit types found after 00 00 01 / 00 00 00 01 start codes.
QList<int> nalTypes(const uint8_t *data, int size)
{
    QList<int> types;
    // The bound keeps data[i + 3] inside the buffer, so a start code with no byte after it is not
    // counted and fewer than four bytes give an empty list. A four-byte code is found one step
    // later, at its second zero.
    for (int i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // The low five bits of the byte after the start code are the H.264 NAL unit type: 0x67
            // gives 7 (sequence parameter set), 0x68 gives 8 (picture parameter set) and 0x65
            // gives 5 (IDR slice).
            types << (data[i + 3] & 0x1f);
            // Together with the loop's own increment this moves on to the byte after the NAL
            // header.
            i += 3;
        }
    }
    return types;
}

// FFmpeg's H.264 decoder, fed with the encoder's global header; frames come out as RGB.
class Decoder
{
public:
    // The encoder must already be open, because its extradata is read here. The header is copied
    // and no pointer to the encoder is kept, so the encoder may be closed before the decoder.
    explicit Decoder(const AVCodecContext *encoder)
    {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx = avcodec_alloc_context3(codec);
        // FFmpeg requires zeroed padding behind extradata, because its bit readers may read past
        // the end. The buffer has to come from FFmpeg's allocator, since avcodec_free_context
        // releases it together with the context.
        ctx->extradata = static_cast<uint8_t *>(av_mallocz(size_t(encoder->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(ctx->extradata, encoder->extradata, size_t(encoder->extradata_size));
        ctx->extradata_size = encoder->extradata_size;
        // A failed open is only recorded here, since a constructor has no return value; callers
        // can check the flag before they decode.
        opened = avcodec_open2(ctx, codec, nullptr) == 0;
        frame = av_frame_alloc();
        packet = av_packet_alloc();
    }
    ~Decoder()
    {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
    // Decodes one packet; true when a picture came out.
    bool decode(const uint8_t *data, int size)
    {
        // The packet gets its own padded, reference-counted buffer, so the caller may overwrite
        // the encoder's output buffer as soon as decode returns.
        av_new_packet(packet, size);
        memcpy(packet->data, data, size_t(size));
        const bool sent = avcodec_send_packet(ctx, packet) == 0;
        // This drops only our reference; the decoder holds its own to whatever it accepted. The
        // same packet object can then be filled again on the next call.
        av_packet_unref(packet);
        // At most one picture is taken per packet, and it replaces the one in frame from the call
        // before. False covers both a rejected packet and a decoder that has no picture ready yet.
        return sent && avcodec_receive_frame(ctx, frame) == 0;
    }
    // The mean colour of a rectangle of the last picture, well inside it.
    Color mean(int x0, int y0, int x1, int y1)
    {
        // Source and destination have the same size, so this only converts the pixel format and
        // the coordinates passed to mean are those of the decoded picture. It needs a picture in
        // frame, hence a decode that returned true.
        SwsContext *sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                         frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
        std::vector<uint8_t> rgb(size_t(frame->width) * frame->height * 3);
        uint8_t *dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
        // The RGB rows are packed without padding, which is what the index in the summing loop
        // below relies on.
        int stride[4] = {frame->width * 3, 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
        sws_freeContext(sws);
        long long sum[3] = {0, 0, 0};
        long long n = 0;
        // The right and bottom bounds are exclusive. The rectangle must lie inside the picture and
        // hold at least one pixel, because n is the divisor at the end.
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                for (int c = 0; c < 3; ++c)
                    sum[c] += rgb[(size_t(y) * frame->width + x) * 3 + c];
                ++n;
            }
        }
        return Color{int(sum[0] / n), int(sum[1] / n), int(sum[2] / n)};
    }

    // The context, frame and packet belong to this object and are freed in its destructor. A
    // picture read through frame is valid until the next decode.
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    bool opened = false;
};

// Captures what one call writes to a standard stream (fd 1 or 2).
template <class Fn>
QByteArray captureStream(int fd, Fn fn)
{
    // Text still buffered from earlier output goes to the real stream first; otherwise it would be
    // flushed into the file and appear in the captured result.
    fflush(nullptr);
    const QString dir = qEnvironmentVariable("TMPDIR");
    QByteArray pattern = (dir.isEmpty() ? QByteArray("/tmp") : dir.toLocal8Bit()) + "/capture_XXXXXX";
    // mkstemp replaces the XXXXXX inside pattern with the name it chose, so the array must be
    // writable, and the unlink at the end uses that final name.
    const int file = mkstemp(pattern.data());
    // The duplicate remembers where the stream pointed, so that it can be put back after the call.
    const int saved = dup(fd);
    dup2(file, fd);
    fn();
    // Output that fn left in the stdio buffers has to reach the file before the descriptor is
    // switched back, or it would be missing from the result and show up on the real stream.
    fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    // Both descriptors share one file offset, which stands at the end after the writing, so
    // without this step the read would return nothing.
    lseek(file, 0, SEEK_SET);
    QByteArray text;
    char chunk[4096];
    ssize_t got;
    // A return of 0 at the end of the file and -1 on an error both end the loop, with the text
    // read so far kept.
    while ((got = read(file, chunk, sizeof chunk)) > 0)
        text.append(chunk, int(got));
    close(file);
    unlink(pattern.constData());
    return text;
}

// Source and given size are the same. For 320x240 at 20 fps the derived arguments are 320 * 240 *
// 6 = 460800 and 20 * 43200 = 864000, the same numbers that failedOpensAreReported writes out.
video_encoder *openSmall(int width, int height, int fps = 20)
{
    return video_encoder_open(width, height, width, height, width * height * 6, fps, fps * 43200, 17, 0.5f, 0.5f,
                              1.0f, 2.0f);
}

// The labels of the dump, in their order.
const char *const kDumpLabels[] = {
    "cpu", "i_threads", "i_lookahead_threads", "b_sliced_threads", "b_deterministic", "b_cpu_independent",
    "i_sync_lookahead", "i_width", "i_height", "i_csp", "i_level_idc", "i_frame_total", "i_nal_hrd",
    "vui.i_sar_height", "vui.i_sar_width", "vui.i_overscan", "vui.i_vidformat", "vui.b_fullrange",
    "vui.i_colorprim", "vui.i_transfer", "vui.i_colmatrix", "vui.i_chroma_loc", "i_frame_reference", "i_dpb_size",
    "i_keyint_max", "i_keyint_min", "i_scenecut_threshold", "b_intra_refresh", "i_bframe", "i_bframe_adaptive",
    "i_bframe_bias", "i_bframe_pyramid", "b_open_gop", "b_bluray_compat", "i_avcintra_class",
    "b_deblocking_filter", "i_deblocking_filter_alphac0", "i_deblocking_filter_beta", "b_cabac",
    "i_cabac_init_idc", "b_interlaced", "b_constrained_intra", "i_cqm_preset", "psz_cqm_file", "i_log_level",
    "b_full_recon", "psz_dump_yuv", "analyse.intra", "analyse.inter", "analyse.b_transform_8x8",
    "analyse.i_weighted_pred", "analyse.b_weighted_bipred", "analyse.i_direct_mv_pred",
    "analyse.i_chroma_qp_offset", "analyse.i_me_method", "analyse.i_me_range", "analyse.i_mv_range",
    "analyse.i_mv_range_thread", "analyse.i_subpel_refine", "analyse.b_chroma_me", "analyse.b_mixed_references",
    "analyse.i_trellis", "analyse.b_fast_pskip", "analyse.b_dct_decimate", "analyse.i_noise_reduction",
    "analyse.f_psy_rd", "analyse.f_psy_trellis", "analyse.b_psy", "analyse.b_mb_info", "analyse.b_mb_info_update",
    "analyse.i_luma_deadzone[2]", "analyse.b_psnr", "analyse.b_ssim", "rc.i_rc_method", "rc.i_qp_constant",
    "rc.i_qp_min", "rc.i_qp_max", "rc.i_qp_step", "rc.i_bitrate", "rc.f_rf_constant", "rc.f_rf_constant_max",
    "rc.f_rate_tolerance", "rc.i_vbv_max_bitrate", "rc.i_vbv_buffer_size", "rc.f_vbv_buffer_init",
    "rc.f_ip_factor", "rc.f_pb_factor", "rc.b_filler", "rc.i_aq_mode", "rc.f_aq_strength", "rc.b_mb_tree",
    "rc.i_lookahead", "rc.b_stat_write", "rc.psz_stat_out", "rc.b_stat_read", "rc.psz_stat_in", "rc.f_qcompress",
    "rc.f_qblur", "rc.f_complexity_blur", "rc.i_zones", "rc.psz_zones", "crop_rect.i_left", "crop_rect.i_top",
    "crop_rect.i_right", "crop_rect.i_bottom", "i_frame_packing", "b_aud", "b_repeat_headers", "b_annexb",
    "i_sps_id", "b_vfr_input", "b_pulldown", "i_fps_num", "i_fps_den", "i_timebase_num", "i_timebase_den", "b_tff",
    "b_pic_struct", "b_fake_interlaced", "b_stitchable", "b_opencl", "i_opencl_device", "psz_clbin_file",
    "i_slice_max_size", "i_slice_max_mbs", "i_slice_min_mbs", "i_slice_count", "i_slice_count_max",
};

// "param->label: value" lines as label -> value, keeping the order in labels.
QMap<QString, QString> parseDump(const QByteArray &text, QStringList *labels)
{
    // QMap sorts by key and loses the order of the lines, which is why the labels are also
    // appended to a separate list.
    QMap<QString, QString> values;
    for (const QByteArray &line : text.split('\n')) {
        if (!line.startsWith("param->"))
            continue;
        const int colon = line.indexOf(": ");
        // The 7 is the length of "param->". In "param->i_width: 320" the colon is at 14, so the
        // label is the 7 characters from position 7 and the value starts at 16.
        const QString label = QString::fromLatin1(line.mid(7, colon - 7));
        // A label printed twice would overwrite its value in the map but appear twice in this
        // list, so the comparison of the lists still notices it.
        labels->append(label);
        values.insert(label, QString::fromLatin1(line.mid(colon + 2)));
    }
    return values;
}

// The "key=value" options x264 writes into its version SEI.
QMap<QString, QString> seiOptions(const uint8_t *data, int size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), size);
    // The SEI text sits between binary data, so the whole packet is searched for the marker;
    // without it the result is an empty map, which the caller uses to look elsewhere.
    const int at = bytes.indexOf("options: ");
    QMap<QString, QString> options;
    if (at < 0)
        return options;
    // The 9 skips "options: " itself, and the text runs up to the terminating zero byte that
    // follows it.
    const QByteArray text = bytes.mid(at + 9, bytes.indexOf('\0', at) - at - 9);
    for (const QByteArray &item : text.split(' ')) {
        const int eq = item.indexOf('=');
        // Items without an equals sign, or with nothing before it, are skipped.
        if (eq > 0)
            options.insert(QString::fromLatin1(item.left(eq)), QString::fromLatin1(item.mid(eq + 1)));
    }
    return options;
}

} // namespace

// Qt Test runs each private slot as a test and feeds it row by row from the slot of the same name
// ending in _data. The encoder tests open an encoder of their own, so no stream state passes
// between them. Most of the evidence comes from outside the encoder: its packets go through
// Decoder and are compared as mean colours, its pictures are compared with FFmpeg's scaler, and
// its dump with the options x264 writes itself.
class TestVideoCodec : public QObject
{
    Q_OBJECT
private slots:
    void targetSize_data()
    {
        QTest::addColumn<int>("sourceWidth");
        QTest::addColumn<int>("sourceHeight");
        QTest::addColumn<int>("givenWidth");
        QTest::addColumn<int>("givenHeight");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // The longer side comes down to 1920 and the ratio is kept: 2560 * 0.75 = 1920 and 1440 *
        // 0.75 = 1080.
        QTest::newRow("2560x1440 fitted") << 2560 << 1440 << 2560 << 1440 << 1920 << 1080;
        QTest::newRow("portrait 1440x2560") << 1440 << 2560 << 1440 << 2560 << 1080 << 1920;
        // Here the width sets the scale: 3000 * 0.64 = 1920 and 1000 * 0.64 = 640, well below
        // 1080.
        QTest::newRow("3000x1000 wide") << 3000 << 1000 << 3000 << 1000 << 1920 << 640;
        QTest::newRow("1920x1080 kept") << 1920 << 1080 << 1920 << 1080 << 1920 << 1080;
        QTest::newRow("1366x768 kept") << 1366 << 768 << 1366 << 768 << 1366 << 768;
        // The expected result is rounded up, not down, to even numbers. The 4:2:0 pictures used by
        // the encoder have chroma planes of half the width and height.
        QTest::newRow("odd target made even") << 1365 << 767 << 1365 << 767 << 1366 << 768;
        QTest::newRow("small source keeps given target") << 640 << 480 << 320 << 240 << 320 << 240;
        QTest::newRow("3840x2160") << 3840 << 2160 << 3840 << 2160 << 1920 << 1080;
    }
    void targetSize()
    {
        QFETCH(int, sourceWidth);
        QFETCH(int, sourceHeight);
        QFETCH(int, givenWidth);
        QFETCH(int, givenHeight);
        int width = 0, height = 0;
        // The result comes back through the two pointers; QTEST then compares each with the column
        // of that name in the current row.
        video_target_size(sourceWidth, sourceHeight, givenWidth, givenHeight, &width, &height);
        QTEST(width, "width");
        QTEST(height, "height");
    }

    void roundTripKeepsColours()
    {
        const Color colors[4] = {{230, 30, 30}, {30, 200, 40}, {40, 50, 220}, {240, 240, 240}};
        const int w = 320, h = 240;
        video_encoder *enc = openSmall(w, h);
        QVERIFY(enc);
        QCOMPARE(enc->target_width, w);
        QCOMPARE(enc->target_height, h);

        // The global header holds the parameter sets, as the codec-configuration packet sends it.
        const QList<int> header = nalTypes(enc->context->extradata, enc->context->extradata_size);
        // Type 7 is the sequence and type 8 the picture parameter set. The decoder gets them from
        // this header only, as the stream does not repeat them (parameterDump expects
        // b_repeat_headers to be 0).
        QVERIFY2(header.contains(7) && header.contains(8), qPrintable(QString::number(header.size())));

        Decoder decoder(enc->context);
        QVERIFY(decoder.opened);
        const std::vector<uint8_t> frame = quadrants(w, h, colors);
        int decoded = 0;
        for (int i = 0; i < 5; ++i) {
            // The size goes in as the capacity and comes back as the packet length, so it must be
            // set anew before every call.
            int size = VIDEO_OUTPUT_BUFFER_SIZE;
            video_encoder_encode(enc, frame.data(), enc->output_buffer, &size);
            QVERIFY2(size > 0, "zero latency gives a packet for every frame");
            if (i == 0)
                QVERIFY(nalTypes(enc->output_buffer, size).contains(5)); // an IDR picture first
            // The pictures are counted, not demanded for every packet, because a decoder may
            // return its first picture later than its first packet.
            decoded += decoder.decode(enc->output_buffer, size) ? 1 : 0;
        }
        QVERIFY(decoded > 0);
        QCOMPARE(decoder.frame->width, w);
        QCOMPARE(decoder.frame->height, h);
        const int m = 16; // keep away from the quadrant borders
        const Color got[4] = {decoder.mean(m, m, w / 2 - m, h / 2 - m), decoder.mean(w / 2 + m, m, w - m, h / 2 - m),
                              decoder.mean(m, h / 2 + m, w / 2 - m, h - m),
                              decoder.mean(w / 2 + m, h / 2 + m, w - m, h - m)};
        // A tolerance of 10 per channel leaves room for the colour conversion and lossy coding,
        // while swapped channels or quadrants would miss by far more.
        for (int q = 0; q < 4; ++q) {
            const QString where = QStringLiteral("quadrant %1: %2,%3,%4").arg(q).arg(got[q].r).arg(got[q].g).arg(got[q].b);
            QVERIFY2(qAbs(got[q].r - colors[q].r) <= 10, qPrintable(where));
            QVERIFY2(qAbs(got[q].g - colors[q].g) <= 10, qPrintable(where));
            QVERIFY2(qAbs(got[q].b - colors[q].b) <= 10, qPrintable(where));
        }
        // Five frames leave the timestamp at 5, so it moves by one per encoded frame.
        QCOMPARE(enc->picture->pts, int64_t(5));
        video_encoder_close(enc);
    }

    void largeSourceIsScaledDown()
    {
        const Color colors[4] = {{200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {200, 200, 0}};
        video_encoder *enc = video_encoder_open(2560, 1440, 2560, 1440, 5767168, 20, 864000, 17, 0.5f, 0.5f, 1, 2);
        QVERIFY(enc);
        Decoder decoder(enc->context);
        const std::vector<uint8_t> frame = quadrants(2560, 1440, colors);
        int size = VIDEO_OUTPUT_BUFFER_SIZE;
        video_encoder_encode(enc, frame.data(), enc->output_buffer, &size);
        QVERIFY(size > 0);
        QVERIFY(decoder.decode(enc->output_buffer, size));
        QCOMPARE(decoder.frame->width, 1920);
        QCOMPARE(decoder.frame->height, 1080);
        // The scaled picture is 1920x1080, so its bottom-right quadrant starts at 960, 540 and
        // this rectangle lies wholly inside it. The expected colour is the fourth one, 200, 200,
        // 0.
        const Color br = decoder.mean(1000, 600, 1900, 1060);
        QVERIFY2(br.r > 170 && br.g > 170 && br.b < 40, qPrintable(QStringLiteral("%1 %2 %3").arg(br.r).arg(br.g).arg(br.b)));
        video_encoder_close(enc);
    }

    void parameterDump()
    {
        video_encoder *enc = nullptr;
        // The dump is written to standard error while the encoder opens, so the open itself has to
        // run inside the capture. The rate of 25 differs from openSmall's default and must show up
        // in the values below.
        const QByteArray text = captureStream(2, [&] { enc = openSmall(320, 240, 25); });
        QVERIFY(enc);
        QStringList labels;
        const QMap<QString, QString> values = parseDump(text, &labels);
        QStringList expected;
        for (const char *label : kDumpLabels)
            expected << QString::fromLatin1(label);
        // This guards the expected table itself: a label lost or added while editing it is
        // reported as a wrong count before the long lists are compared.
        QCOMPARE(expected.size(), 128);
        QCOMPARE(labels, expected);

        QCOMPARE(values.value("i_width"), QStringLiteral("320"));
        QCOMPARE(values.value("i_height"), QStringLiteral("240"));
        // The expected value is 25 * 43200 = 1080000, the product openSmall passes in.
        QCOMPARE(values.value("i_keyint_max"), QString::number(25 * 43200));
        QCOMPARE(values.value("i_keyint_min"), QStringLiteral("17"));
        QCOMPARE(values.value("i_bframe"), QStringLiteral("0"));
        QCOMPARE(values.value("i_frame_reference"), QStringLiteral("1"));
        QCOMPARE(values.value("b_sliced_threads"), QStringLiteral("1"));
        QCOMPARE(values.value("b_repeat_headers"), QStringLiteral("0"));
        QCOMPARE(values.value("i_fps_num"), QStringLiteral("25"));
        QCOMPARE(values.value("rc.f_qcompress"), QStringLiteral("0.500000"));
        QCOMPARE(values.value("psz_cqm_file"), QStringLiteral("(null)"));

        // The dump describes the encoder that really runs: x264 states its options in the first packet.
        // (The thread count is left out: x264 lowers it for small pictures when it opens.)
        const std::vector<uint8_t> frame(size_t(320) * 240 * 4, 0x80);
        int size = VIDEO_OUTPUT_BUFFER_SIZE;
        video_encoder_encode(enc, frame.data(), enc->output_buffer, &size);
        QMap<QString, QString> sei = seiOptions(enc->output_buffer, size);
        // With a global header the version SEI may be stored there and not in the first packet, so
        // both places are tried.
        if (sei.isEmpty())
            sei = seiOptions(enc->context->extradata, enc->context->extradata_size);
        QVERIFY(!sei.isEmpty());
        // Each pair is x264's option name and the dump label of the same setting. These options
        // print as whole numbers in both places, so their text can be compared directly; fractions
        // are written with a different number of digits.
        const QList<QPair<QString, QString>> same = {
            {"sliced_threads", "b_sliced_threads"},
            {"ref", "i_frame_reference"},      {"bframes", "i_bframe"},
            {"keyint", "i_keyint_max"},        {"keyint_min", "i_keyint_min"},
            {"bitrate", "rc.i_bitrate"},       {"vbv_maxrate", "rc.i_vbv_max_bitrate"},
            {"vbv_bufsize", "rc.i_vbv_buffer_size"}, {"subme", "analyse.i_subpel_refine"},
            {"trellis", "analyse.i_trellis"},  {"cabac", "b_cabac"},
            {"scenecut", "i_scenecut_threshold"}, {"rc_lookahead", "rc.i_lookahead"},
            {"mbtree", "rc.b_mb_tree"},        {"aq", "rc.i_aq_mode"},
        };
        for (const auto &pair : same) {
            QString value = sei.value(pair.first);
            value = value.section(':', 0, 0); // "aq=1:1.00" carries mode and strength
            // An option missing from the SEI gives an empty string, which differs from the dumped
            // number and so fails here.
            QVERIFY2(value == values.value(pair.second),
                     qPrintable(pair.first + "=" + sei.value(pair.first) + " but " + pair.second + "=" +
                                values.value(pair.second)));
        }
        video_encoder_close(enc);
    }

    void failedOpensAreReported()
    {
        // Each call has one kind of bad input: an encoder name that does not exist, then an empty
        // picture size, then a frame rate of zero. All of them must return null.
        QVERIFY(!video_encoder_open_named("no_such_encoder", 320, 240, 320, 240, 460800, 20, 864000, 17, 0.5f, 0.5f,
                                          1, 2));
        QVERIFY(!video_encoder_open(0, 0, 0, 0, 0, 20, 864000, 17, 0.5f, 0.5f, 1, 2));
        QVERIFY(!video_encoder_open(320, 240, 320, 240, 460800, 0, 0, 17, 0.5f, 0.5f, 1, 2));
        // Closing a null encoder must do nothing, so that callers can close after a failed open.
        video_encoder_close(nullptr);
    }

    void packetLargerThanCapacityIsDropped()
    {
        video_encoder *enc = openSmall(320, 240);
        QVERIFY(enc);
        const std::vector<uint8_t> frame(size_t(320) * 240 * 4, 0x40);
        // Only the stated capacity is 16 bytes; the buffer passed in is the encoder's normal one.
        // No coded first frame fits into so little.
        int size = 16;
        const QByteArray out = captureStream(1, [&] { video_encoder_encode(enc, frame.data(), enc->output_buffer, &size); });
        QCOMPARE(size, 0);
        // Only the beginning is compared, because the needed size depends on what x264 produced.
        QVERIFY2(out.startsWith("Frame too large for buffer (size: 16 needed: "), out.constData());
        // The next frame with room is encoded as usual.
        size = VIDEO_OUTPUT_BUFFER_SIZE;
        video_encoder_encode(enc, frame.data(), enc->output_buffer, &size);
        QVERIFY(size > 0);
        video_encoder_close(enc);
    }

    // The first packet of a stream is sent from its first four-byte start code on;
    // a three-byte one or a code in the last four bytes does not count.
    void startCodeScan_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("offset");
        QTest::newRow("at the start") << QByteArray::fromHex("0000000167") << 0;
        QTest::newRow("after a prefix") << QByteArray::fromHex("09f0000000016742") << 2;
        QTest::newRow("first of two") << QByteArray::fromHex("000000016500000001657a") << 0;
        // The bytes 00 00 01 65 hold a three-byte code at 0, which is passed over; the four-byte
        // code begins at offset 4.
        QTest::newRow("three-byte code skipped") << QByteArray::fromHex("00000165000000016588") << 4;
        // The code at offset 1 fills the last four bytes and no NAL header follows, so the answer
        // is -1 and not 1.
        QTest::newRow("nothing after the code") << QByteArray::fromHex("aa00000001") << -1;
        QTest::newRow("none") << QByteArray::fromHex("0102030405060708") << -1;
        QTest::newRow("too short") << QByteArray::fromHex("000000") << -1;
        QTest::newRow("empty") << QByteArray() << -1;
    }
    void startCodeScan()
    {
        QFETCH(QByteArray, data);
        QTEST(video_find_start_code(reinterpret_cast<const uint8_t *>(data.constData()), data.size()), "offset");
    }

    // Converting only the changed rows into the kept pictures gives the same bytes as a
    // full conversion of the same frame by FFmpeg's point scaler (also where the encoder
    // converts with its own row loops), through a run of frames that change different
    // bands (each of the two pictures also has to catch up on what changed while the
    // other one was filled).
    void partialConversionEqualsFull_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("vectorCode");
        QTest::newRow("same size") << 640 << 360 << true;
        QTest::newRow("odd bands at 1080p") << 1920 << 1080 << true;
        QTest::newRow("width not a whole number of tiles") << 1366 << 768 << true;
        QTest::newRow("scaled down") << 2560 << 1440 << true;
        QTest::newRow("halved") << 3840 << 2160 << true;
        // The plain loops that stand in for the vector code on processors without it.
        QTest::newRow("plain loops, width not a whole number of tiles") << 1366 << 768 << false;
        QTest::newRow("plain loops, halved") << 3840 << 2160 << false;
    }
    void partialConversionEqualsFull()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, vectorCode);
        bgra_yuv_use_vector_code(vectorCode);
        // The switch applies beyond this encoder, so it is set back for later rows and tests. The
        // guard also runs when a failed check returns early.
        const auto restore = qScopeGuard([] { bgra_yuv_use_vector_code(true); });
        video_encoder *enc = video_encoder_open(width, height, width, height, 5767168, 20, 864000, 17, 0.5f, 0.5f, 1, 2);
        QVERIFY(enc);
        // The target size is taken from the encoder, so the reference covers the same scaling, and
        // point sampling is needed for a byte-for-byte match.
        SwsContext *reference = sws_getContext(width, height, AV_PIX_FMT_BGRA, enc->target_width, enc->target_height,
                                               AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
        QVERIFY(reference);
        const int tw = enc->target_width, th = enc->target_height;
        // A 4:2:0 picture takes one byte per pixel for luma and a quarter of that for each chroma
        // plane, 1.5 bytes in all: 1920 * 1080 * 3 / 2 = 3110400.
        std::vector<uint8_t> expected(size_t(tw) * th * 3 / 2);
        std::vector<uint8_t> frame(size_t(width) * height * 4);
        // The fixed seed makes each run paint the same noise, so a failure can be repeated.
        uint32_t seed = 7;
        auto paintRows = [&](int first, int rows) {
            for (int y = first; y < first + rows; ++y)
                for (int x = 0; x < width * 4; ++x) {
                    // The unsigned multiplication wraps by definition. Bits 16 to 23 are used
                    // because the low bits of such a generator repeat after short periods; noise
                    // this varied makes a stale row or pixel show up.
                    seed = seed * 1103515245u + 12345u;
                    frame[size_t(y) * width * 4 + x] = uint8_t(seed >> 16);
                }
        };
        paintRows(0, height);
        // (first changed row, rows); -1 rows: the whole frame, 0: nothing changed.
        const int bands[][2] = {{0, -1}, {37, 5}, {0, 1}, {height - 1, 1}, {0, 0}, {height / 2, 3}, {101, 64}, {0, 0}, {1, 2}};
        auto paintRect = [&](const video_rect &r) {
            for (int y = r.y; y < r.y + r.height; ++y)
                for (int x = r.x * 4; x < (r.x + r.width) * 4; ++x) {
                    seed = seed * 1103515245u + 12345u;
                    frame[size_t(y) * width * 4 + x] = uint8_t(seed >> 16);
                }
        };
        // The picture equals a full conversion of the frame, and goes through the encoder as one.
        auto check = [&](AVFrame *picture, const QString &step) {
            // The lambda returns its failure as text, empty for success, because the Qt Test
            // macros leave a function with a plain return and cannot be used in one that returns a
            // value.
            if (!picture)
                return QStringLiteral("%1: no picture").arg(step);
            // The three planes lie one after another: for 1920x1080 luma starts at 0, the first
            // chroma plane at 2073600 and the second at 2592000.
            uint8_t *dst[4] = {expected.data(), expected.data() + tw * th, expected.data() + tw * th * 5 / 4, nullptr};
            int stride[4] = {tw, tw / 2, tw / 2, 0};
            const uint8_t *src[4] = {frame.data(), nullptr, nullptr, nullptr};
            const int srcStride[4] = {width * 4, 0, 0, 0};
            sws_scale(reference, src, srcStride, 0, height, dst, stride);
            for (int plane = 0; plane < 3; ++plane) {
                const int pw = plane ? tw / 2 : tw, ph = plane ? th / 2 : th;
                for (int y = 0; y < ph; ++y) {
                    // Rows are compared one at a time and only over their visible width, since
                    // linesize may be larger than the width and the padding bytes have no defined
                    // content.
                    if (std::memcmp(picture->data[plane] + size_t(y) * picture->linesize[plane], dst[plane] + size_t(y) * stride[plane],
                                    size_t(pw)) != 0)
                        return QStringLiteral("%1: plane %2 row %3 differs").arg(step).arg(plane).arg(y);
                }
            }
            int size = VIDEO_OUTPUT_BUFFER_SIZE;
            video_encoder_encode_picture(enc, picture, enc->output_buffer, &size);
            return size > 0 ? QString() : QStringLiteral("%1: nothing encoded").arg(step);
        };
        for (const auto &band : bands) {
            // Steps with 0 or -1 rows paint nothing: the whole frame was already painted before
            // the loop, and the 0 steps show whether a picture still takes in changes made while
            // the other was in use.
            if (band[1] > 0)
                paintRows(band[0], band[1]);
            const QString failure = check(video_encoder_convert(enc, frame.data(), band[0], band[1]),
                                          QStringLiteral("band %1+%2").arg(band[0]).arg(band[1]));
            if (!failure.isEmpty())
                QFAIL(qPrintable(failure));
        }
        // Changed rectangles: several at once, at odd places, across tile edges, at the right
        // and bottom edges, one pixel, and none.
        const std::vector<std::vector<video_rect>> areas = {
            {{5, 7, 3, 2}},
            {{60, 10, 10, 20}, {width - 30, height - 9, 30, 9}},
            {{0, 0, 1, 1}, {width / 2 + 1, height / 2 + 3, 100, 40}, {width - 1, 0, 1, height}},
            {},
            {{127, 15, 2, 2}, {128, 16, 64, 16}},
            {{0, height - 1, width, 1}},
            {},
        };
        for (size_t i = 0; i < areas.size(); ++i) {
            for (const video_rect &r : areas[i])
                paintRect(r);
            // An empty list passes a count of 0, in which case data() may be null.
            const QString failure = check(video_encoder_convert_area(enc, frame.data(), areas[i].data(), int(areas[i].size())),
                                          QStringLiteral("area %1").arg(i));
            if (!failure.isEmpty())
                QFAIL(qPrintable(failure));
        }
        // Changes noted over several grabs (rows, rectangles, none) before one conversion:
        // that conversion catches up on all of them, and so does the other picture.
        const video_rect third = {width - 50, 8, 40, 24}, fourth = {9, height - 40, 33, 21};
        // The pixels are painted into the same frame buffer before each mark. A mark carries
        // positions only, and the pixels are handed over later, at the conversion.
        paintRect(third);
        video_encoder_mark_changed(enc, &third, 1);
        paintRows(height / 4, 7);
        video_encoder_mark_changed_rows(enc, height / 4, 7);
        video_encoder_mark_changed_rows(enc, 0, 0);
        paintRect(fourth);
        video_encoder_mark_changed(enc, &fourth, 1);
        QString failure = check(video_encoder_convert_marked(enc, frame.data()), QStringLiteral("marked over grabs"));
        // Nothing was marked since the first call, yet this conversion must still match the full
        // one, because the other picture has not taken in the marked areas.
        if (failure.isEmpty())
            failure = check(video_encoder_convert_marked(enc, frame.data()), QStringLiteral("marked, other picture"));
        if (!failure.isEmpty())
            QFAIL(qPrintable(failure));
        sws_freeContext(reference);
        video_encoder_close(enc);
    }

    // A frame too big for the output is dropped whole, and the next one is a key frame.
    void droppedFrameIsRepairedByTheNextOne()
    {
        const int w = 320, h = 240;
        video_encoder *enc = openSmall(w, h);
        QVERIFY(enc);
        Decoder decoder(enc->context);
        QVERIFY(decoder.opened);
        const Color before[4] = {{230, 30, 30}, {30, 200, 40}, {40, 50, 220}, {240, 240, 240}};
        // These are the same colours moved on by one quadrant, so every quadrant changes. An old
        // picture cannot pass: the top left goes from 230, 30, 30 to 240, 240, 240, a difference
        // of 210 in green.
        const Color after[4] = {{240, 240, 240}, {230, 30, 30}, {30, 200, 40}, {40, 50, 220}};
        const std::vector<uint8_t> first = quadrants(w, h, before), second = quadrants(w, h, after);
        // Encoder and decoder first agree on a few frames, so that the lost one is a later frame
        // of a running stream and not its start.
        for (int i = 0; i < 3; ++i) {
            int size = VIDEO_OUTPUT_BUFFER_SIZE;
            video_encoder_encode(enc, first.data(), enc->output_buffer, &size);
            QVERIFY(size > 0 && decoder.decode(enc->output_buffer, size));
        }
        // The picture changes in the frame that does not fit: the receiver never sees it.
        int size = 16;
        // The captured text is thrown away; the capture just keeps the message about the dropped
        // frame out of the test output.
        captureStream(1, [&] { video_encoder_encode(enc, second.data(), enc->output_buffer, &size); });
        QCOMPARE(size, 0);
        // The next frame stands on its own, and every one after it decodes to the new picture.
        for (int i = 0; i < 3; ++i) {
            size = VIDEO_OUTPUT_BUFFER_SIZE;
            video_encoder_encode(enc, second.data(), enc->output_buffer, &size);
            QVERIFY(size > 0);
            // The encoder's own reference is the frame the decoder never got. An IDR picture
            // refers to nothing before it, so both sides have the same state again.
            if (i == 0)
                QVERIFY2(nalTypes(enc->output_buffer, size).contains(5), "the frame after the lost one is no IDR");
            QVERIFY(decoder.decode(enc->output_buffer, size));
            // FFmpeg can hide damage and still return a picture, so a successful decode alone does
            // not prove that the references were intact.
            QCOMPARE(decoder.frame->decode_error_flags, 0);
            const int m = 16;
            const Color got[4] = {decoder.mean(m, m, w / 2 - m, h / 2 - m),
                                  decoder.mean(w / 2 + m, m, w - m, h / 2 - m),
                                  decoder.mean(m, h / 2 + m, w / 2 - m, h - m),
                                  decoder.mean(w / 2 + m, h / 2 + m, w - m, h - m)};
            for (int q = 0; q < 4; ++q) {
                const QString where =
                    QStringLiteral("frame %1 quadrant %2: %3,%4,%5").arg(i).arg(q).arg(got[q].r).arg(got[q].g).arg(got[q].b);
                QVERIFY2(qAbs(got[q].r - after[q].r) <= 10 && qAbs(got[q].g - after[q].g) <= 10 &&
                             qAbs(got[q].b - after[q].b) <= 10,
                         qPrintable(where));
            }
        }
        // Only that one: later frames refer to earlier ones again.
        size = VIDEO_OUTPUT_BUFFER_SIZE;
        video_encoder_encode(enc, second.data(), enc->output_buffer, &size);
        // A packet without an IDR slice shows that the forced key frame was a single one;
        // repeating it would cost bits on every frame.
        QVERIFY(!nalTypes(enc->output_buffer, size).contains(5));
        video_encoder_close(enc);
    }
};

// No application object is created, as nothing here needs an event loop. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(TestVideoCodec)
#include "tst_video_codec.moc"
