// A PipeWire video source for tests and benchmarks: BGRx pictures of a fixed
// size sent when told, optionally with the pointer as cursor metadata and the
// changed areas as damage metadata, the way a compositor's screen cast delivers
// the desktop. No Qt, so benchmarks link it as well.
#pragma once

#include <pipewire/pipewire.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace testvideo {

// An area of the picture: left, top, width, height.
struct SourceArea
{
    int x = 0, y = 0, width = 0, height = 0;
};

struct SourcePointer
{
    bool visible = false;
    int x = 0, y = 0;
};

class PipeWireSource
{
public:
    // With cursorSide > 0 every picture carries the pointer: an opaque red square of that
    // side with its hot spot at (1, 2), or a hidden pointer. With damage, every picture
    // tells the areas painted since the one before (where the reader takes that metadata).
    PipeWireSource(int width, int height, int cursorSide = 0, bool damage = false);
    ~PipeWireSource();
    PipeWireSource(const PipeWireSource &) = delete;
    PipeWireSource &operator=(const PipeWireSource &) = delete;

    // Connects to the default PipeWire daemon; true once the node has its id (within timeoutMs).
    bool start(int timeoutMs = 5000);
    uint32_t node();
    void stop();

    // Changes the picture (width * height BGRx words, rows without padding) and the pointer
    // under the source's lock, then sends it: returns once it went out to the readers
    // (asking again while the graph was not ready for it), or after 200 ms (none linked yet).
    void paint(const std::function<void(uint32_t *pixels)> &draw, SourcePointer pointer = {});
    // One colour over the whole picture.
    void paint(uint32_t bgrx, SourcePointer pointer = {});
    // Asks again until every paint has gone out and runs the graph once more, so that readers
    // have them all; false when one has not gone out within timeoutMs.
    bool flush(int timeoutMs = 2000);
    // As paint, telling the areas drawn as the damage (all of the picture for paint).
    void paintAreas(const std::function<void(uint32_t *pixels)> &draw, const std::vector<SourceArea> &areas,
                    SourcePointer pointer = {});

    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    void onParam(uint32_t id, const spa_pod *param);
    void onProcess();
    size_t cursorMetaSize() const;
    void writeDamage(spa_buffer *buf);
    bool sendUntil(uint64_t paint, int timeoutMs);
    void passOn();

    const int m_width, m_height, m_cursorSide;
    const bool m_damage;
    std::mutex m_lock; // the picture and the pointer: painted on the caller's thread, sent on PipeWire's
    std::vector<uint32_t> m_picture;
    SourcePointer m_pointer;
    std::vector<SourceArea> m_painted; // since the last picture sent
    bool m_paintedAll = true;
    uint64_t m_paints = 0, m_sent = 0; // paints so far, and the last one that went out
    std::condition_variable m_wentOut;
    pw_thread_loop *m_loop = nullptr;
    pw_context *m_context = nullptr;
    pw_core *m_core = nullptr;
    pw_stream *m_stream = nullptr;
    spa_hook m_listener{};
};

} // namespace testvideo
