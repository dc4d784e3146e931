// Milliseconds per grab for both grabbers, per BGRA to YUV conversion and per
// encode, and frames per second of conversion plus encode, at the X server's size.
#include "core/video/desktop_dccapture.h"
#include "core/video/desktop_dxgicapture.h"
#include "core/codec/video_codec.h"
#include "platform/screen.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
}

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time as a double, so the fraction of a millisecond survives; the steady clock keeps
// wall-clock changes out of the result.
double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Timings of one step in milliseconds, in the order taken. Both figures are worked out on request
// and give 0 when there are no samples.
struct Stats
{
    std::vector<double> samples;
    double mean() const
    {
        double sum = 0;
        for (double s : samples)
            sum += s;
        return samples.empty() ? 0 : sum / double(samples.size());
    }
    double median() const
    {
        // Sorts a copy, so the samples keep their order. With an even count this takes the upper
        // of the two middle values: 60 samples give index 30, the 31st smallest.
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
};

// Desktop-like content: soft gradients with sharp blocks, and a window that moves each frame.
void paintFrame(std::vector<uint8_t> &frame, int width, int height, int index)
{
    for (int y = 0; y < height; ++y) {
        // Rows are packed at four bytes a pixel with no padding. Widening y first keeps the
        // product out of int arithmetic.
        uint8_t *row = frame.data() + size_t(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            // Cells are 48 by 24 pixels and every seventh one in a row is a block. In the top row
            // blocks start at x = 0 and 336; one row of cells down the first starts at 288, so
            // they form diagonals.
            const bool block = ((x / 48) + (y / 24)) % 7 == 0;
            row[4 * x + 0] = uint8_t(block ? (x * 7) : (x * 255 / width));
            row[4 * x + 1] = uint8_t(block ? (y * 13) : (y * 255 / height));
            row[4 * x + 2] = uint8_t(block ? 0xe0 : 0x40);
            row[4 * x + 3] = 0xff;
        }
    }
    const int boxW = width / 4, boxH = height / 4;
    // The box moves 17 pixels right and 9 down per index, and the remainder keeps it wholly inside
    // the frame. At width 1920 the range is 1440, so index 85 (1445) wraps to x = 5.
    const int bx = (index * 17) % (width - boxW), by = (index * 9) % (height - boxH);
    for (int y = by; y < by + boxH; ++y)
        for (int x = bx; x < bx + boxW; ++x) {
            uint8_t *p = frame.data() + (size_t(y) * width + x) * 4;
            p[0] = uint8_t(x ^ y);
            p[1] = uint8_t((x + index) * 3);
            p[2] = uint8_t(y + index);
        }
}

} // namespace

int main()
{
    const platform::ScreenSize size = platform::screen().primarySize();
    const int width = size.width, height = size.height;
    if (width <= 0) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    std::printf("\n== capture and encode at %dx%d (%d cores) ==\n", width, height, av_cpu_count());

    Display *painter = XOpenDisplay(nullptr);
    GC gc = XCreateGC(painter, DefaultRootWindow(painter), 0, nullptr);
    // Changes a 64 by 64 square before each timed grab, so that successive grabs do not see an
    // unchanged screen. Colour repeats every eight calls.
    auto touchScreen = [&](int i) {
        XSetForeground(painter, gc, 0x102030ul * unsigned(i & 7));
        XFillRectangle(painter, DefaultRootWindow(painter), gc, (i * 37) % (width - 64), (i * 11) % (height - 64), 64,
                       64);
        // Waits until the server has handled the drawing. Without it the request could still be
        // queued when the timer starts, and the grab would pay for it.
        XSync(painter, False);
    };

    const int grabs = 60;
    Stats plain, dupl;
    {
        desktop_dccapture grabber;
        // Untimed, so whatever only the first grab has to do stays out of the samples.
        grabber.grab();
        for (int i = 0; i < grabs; ++i) {
            touchScreen(i);
            const auto start = Clock::now();
            grabber.grab();
            plain.samples.push_back(msSince(start));
        }
    }
    {
        // The plain grabber went out of scope with its block, so the two never exist together.
        desktop_dxgicapture grabber;
        grabber.grab();
        for (int i = 0; i < grabs; ++i) {
            touchScreen(i);
            const auto start = Clock::now();
            // A failed grab is reported, but its time still counts as a sample.
            if (!grabber.grab())
                std::fprintf(stderr, "duplication grab %d gave no image\n", i);
            dupl.samples.push_back(msSince(start));
        }
    }
    XFreeGC(painter, gc);
    XCloseDisplay(painter);

    const int fps = 60;
    // The size argument depends on the pixel count: 1280x720 gives 5529600, while 1920x1080 is
    // over the limit and gets 5767168.
    video_encoder *enc = video_encoder_open(width, height, width, height,
                                            width * height <= 1296000 ? int(float(width) * 6.0f * float(height))
                                                                      : 5767168,
                                            fps, fps * 43200, 17, 0.5f, 0.5f, 1.0f, 2.0f);
    if (!enc) {
        std::fprintf(stderr, "encoder did not open\n");
        return 1;
    }
    const int frames = 150;
    // Eight buffers used in turn, so consecutive frames come from different memory. Frame 8 reuses
    // the buffer of frame 0, which paintFrame overwrites completely.
    std::vector<std::vector<uint8_t>> content(8, std::vector<uint8_t>(size_t(width) * height * 4));
    Stats convert, encode, total;
    for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> &frame = content[size_t(i) % content.size()];
        paintFrame(frame, width, height, i);
        // The conversion alone, as the encoder converts; the encode below converts the whole
        // frame again, into the other picture.
        auto start = Clock::now();
        video_encoder_convert(enc, frame.data(), 0, -1);
        const double converted = msSince(start);
        start = Clock::now();
        // Set again for every frame, because the call receives its address and may change it.
        int out = VIDEO_OUTPUT_BUFFER_SIZE;
        video_encoder_encode(enc, frame.data(), enc->output_buffer, &out);
        const double both = msSince(start);
        if (i < 10)
            continue; // let the encoder settle
        convert.samples.push_back(converted);
        // Encoding alone is the difference: 9 ms for both less 2 ms of conversion gives 7. The two
        // conversions are separate runs, so noise could push the result below zero, hence the
        // clamp.
        encode.samples.push_back(std::max(0.0, both - converted));
        total.samples.push_back(both);
    }
    video_encoder_close(enc);

    std::printf("%-36s %8s %8s\n", "", "mean ms", "median");
    std::printf("%-36s %8.2f %8.2f\n", "grab, plain (XGetImage)", plain.mean(), plain.median());
    std::printf("%-36s %8.2f %8.2f\n", "grab, duplication (XShm)", dupl.mean(), dupl.median());
    std::printf("%-36s %8.2f %8.2f\n", "BGRA to YUV 4:2:0", convert.mean(), convert.median());
    std::printf("%-36s %8.2f %8.2f\n", "encode (libx264 superfast)", encode.mean(), encode.median());
    // Derived from the mean time of the encode call, so 5 ms gives 200. Painting and grabbing are
    // not part of it.
    std::printf("%-36s %8.1f\n", "convert+encode frames per second", 1000.0 / total.mean());
    return 0;
}
