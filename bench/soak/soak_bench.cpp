// A long stream: the whole video pipeline at the X server's size (1080p) with
// moving content, to a local reader that decodes every frame as it comes. Prints
// per minute the frame rate and the change-to-socket latency percentiles, the
// sender's RSS every 30 s with its drift, and the longest gap between frames.
//
//   soak_bench [--minutes N]        runs the soak (default 10 minutes)
//   soak_bench pipeline SECONDS     (child) streams to 127.0.0.1 for that long
#include "streambench.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace streambench;

namespace {

struct Minute
{
    int frames = 0;
    std::vector<double> latencies;
};

// Accepts the pipeline, decodes each video packet as it arrives and files its
// frame and latency under the minute it came in.
class LiveReader
{
public:
    explicit LiveReader(Painter &painter) : m_painter(painter) {}

    bool listen() { return m_socket.listen(); }

    void run(double start)
    {
        MarkerDecoder decoder;
        double lastFrame = 0;
        m_socket.run([&](int type, const uint8_t *payload, size_t size, double now) {
            size_t minute = 0;
            if (type == 257) {
                std::lock_guard<std::mutex> lock(m_mutex);
                minute = size_t((now - start) / 60.0);
                if (m_minutes.size() <= minute)
                    m_minutes.resize(minute + 1);
                ++m_minutes[minute].frames;
                if (lastFrame > 0)
                    m_longestGap = std::max(m_longestGap, now - lastFrame);
                lastFrame = now;
            }
            decoder.feed(type, payload, size, [&](int marker) {
                const double painted = m_painter.paintedAt(unsigned(marker), now);
                std::lock_guard<std::mutex> lock(m_mutex);
                if (painted > 0)
                    m_minutes[minute].latencies.push_back((now - painted) * 1000.0);
            });
        });
    }

    Minute minute(size_t index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return index < m_minutes.size() ? m_minutes[index] : Minute();
    }
    double longestGap()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_longestGap;
    }

private:
    Painter &m_painter;
    PacketReader m_socket;
    std::mutex m_mutex;
    std::vector<Minute> m_minutes;
    double m_longestGap = 0;
};

long rssKilobytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Purges the painter's history now and then: an hour of changes is a lot of memory.
void trimPainter(Painter &painter, double before)
{
    painter.marks.forgetBefore(before);
}

int soak(const char *self, int minutes)
{
    av_log_set_level(AV_LOG_QUIET);
    Painter painter;
    std::atomic<bool> stop{false};
    std::thread paint([&] { painter.run(stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    LiveReader reader(painter);
    if (!reader.listen()) {
        std::fprintf(stderr, "cannot listen on 51030\n");
        return 1;
    }
    const double start = secondsNow();
    std::thread read([&] { reader.run(start); });
    // The pipeline outlives the last sample by a little, so that sample sees it running.
    const std::string seconds = std::to_string(minutes * 60 + 10);
    char *args[] = {const_cast<char *>(self), const_cast<char *>("pipeline"), const_cast<char *>(seconds.c_str()),
                    nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self, nullptr, nullptr, args, environ) != 0) {
        std::fprintf(stderr, "cannot start the pipeline\n");
        return 1;
    }

    std::printf("\n== soak: video pipeline at the screen's size, /Video/fps 120, %d minutes ==\n", minutes);
    std::vector<long> rss;
    int reported = 0;
    for (int tick = 1; tick <= minutes * 2; ++tick) {
        const double due = start + tick * 30.0;
        while (secondsNow() < due)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        rss.push_back(rssKilobytes(child));
        std::printf("%6d s  sender RSS %8.1f MiB\n", tick * 30, double(rss.back()) / 1024.0);
        trimPainter(painter, secondsNow() - 30.0);
        if (tick % 2 == 0) {
            const Minute m = reader.minute(size_t(reported));
            std::printf("minute %3d: %6.1f fps, change to socket median %6.1f ms, p99 %6.1f ms (%zu changes)\n",
                        reported + 1, double(m.frames) / 60.0, percentile(m.latencies, 0.5),
                        percentile(m.latencies, 0.99), m.latencies.size());
            ++reported;
        }
        std::fflush(stdout);
    }
    int status = 0;
    waitpid(child, &status, 0);
    read.join();
    stop.store(true);
    paint.join();

    // Drift: the last sample against the one at one minute, after the warm-up.
    const long base = rss.size() > 1 ? rss[1] : (rss.empty() ? 0 : rss[0]);
    const long last = rss.empty() ? 0 : rss.back();
    std::printf("RSS at 1 min %.1f MiB, at the end %.1f MiB, drift %+.2f %%\n", double(base) / 1024.0,
                double(last) / 1024.0, base ? 100.0 * double(last - base) / double(base) : 0.0);
    std::printf("longest gap between frames %.0f ms\n", reader.longestGap() * 1000.0);
    std::printf("pipeline exit %s\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "failed");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "pipeline") == 0)
        return pipelineChild(argc, argv, std::atoi(argv[2]));
    int minutes = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--minutes") == 0)
            minutes = std::max(1, std::atoi(argv[i + 1]));
    return soak(argv[0], minutes);
}
