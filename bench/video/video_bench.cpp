// The whole video pipeline (grab, convert, encode, send to a local reader) at
// the X server's size with "/Video/fps" 120, beside ffmpeg's x11grab and libx264
// on the same screen and content. Prints frames per second of both, their ratio,
// CPU seconds per frame, and how long a screen change takes to leave the socket.
//
//   video_bench measure SECONDS    paints, reads, and runs both contenders
//   video_bench pipeline SECONDS   (child) streams to 127.0.0.1 for that long
#include "streambench.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QThread>

#include <X11/Xlib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using namespace streambench;

int measure(const char *self, int seconds)
{
    av_log_set_level(AV_LOG_QUIET);
    Painter painter;
    std::atomic<bool> stop{false};
    std::thread paint([&] { painter.run(stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Ours.
    Reader reader;
    if (!reader.listen()) {
        std::fprintf(stderr, "cannot listen on 51030\n");
        return 1;
    }
    std::thread read([&] { reader.run(); });
    double ourCpu = 0;
    std::string ourLog;
    const bool ok = runChild({self, "pipeline", std::to_string(seconds)}, &ourCpu, &ourLog);
    read.join();
    if (!ok)
        std::fprintf(stderr, "pipeline run failed:\n%s\n", ourLog.c_str());

    // ffmpeg on the same screen and content.
    const char *display = getenv("DISPLAY");
    double ffCpu = 0;
    std::string ffLog;
    runChild({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-f", "x11grab", "-framerate", "120",
              "-video_size", "1920x1080", "-i", display ? display : ":0", "-t", std::to_string(seconds), "-c:v",
              "libx264", "-preset", "superfast", "-tune", "zerolatency", "-f", "null", "-"},
             &ffCpu, &ffLog);
    stop.store(true);
    paint.join();

    // Our frames: decode them, find the marker each shows and when it was painted.
    const StreamFigures ours = decodeFigures(reader.packets, painter);
    const int frames = ours.frames;
    const std::vector<double> &latencies = ours.latencies;

    int ffFrames = 0;
    const size_t at = ffLog.rfind("frame=");
    if (at != std::string::npos)
        ffFrames = std::atoi(ffLog.c_str() + at + 6);
    const double ourFps = ours.fps;
    const double ffFps = double(ffFrames) / double(seconds);

    std::printf("\n== video pipeline at 1920x1080, /Video/fps 120, %d s each ==\n", seconds);
    std::printf("%-44s %10s %10s\n", "", "ours", "ffmpeg");
    std::printf("%-44s %10.1f %10.1f\n", "frames per second", ourFps, ffFps);
    std::printf("%-44s %10.2f\n", "ratio (ours / ffmpeg)", ffFps > 0 ? ourFps / ffFps : 0.0);
    std::printf("%-44s %10.4f %10.4f\n", "CPU seconds per frame", frames ? ourCpu / frames : 0.0,
                ffFrames ? ffCpu / ffFrames : 0.0);
    std::printf("%-44s %10.1f\n", "screen change to sent, median ms", percentile(latencies, 0.5));
    std::printf("%-44s %10.1f\n", "screen change to sent, 99th percentile ms", percentile(latencies, 0.99));
    std::printf("%-44s %10zu\n", "changes measured", latencies.size());
    const size_t line = ourLog.find("pipeline: ");
    if (line != std::string::npos)
        std::printf("last statistics line (frames, KB/s, grab/rest ms): %s",
                    ourLog.substr(line + 10, ourLog.find('\n', line) - line - 9).c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "pipeline") == 0)
        return pipelineChild(argc, argv, std::atoi(argv[2]));
    if (argc >= 3 && std::strcmp(argv[1], "measure") == 0)
        return measure(argv[0], std::atoi(argv[2]));
    std::fprintf(stderr, "usage: %s measure SECONDS\n", argv[0]);
    return 2;
}
