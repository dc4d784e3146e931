// A PipeWire video source for tests and benchmarks: BGRx pictures of a fixed
// size sent when told, optionally with the pointer as cursor metadata, the
// way a compositor's screen cast delivers the desktop. No Qt, so benchmarks
// link it as well.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace testvideo {

struct SourcePointer
{
    bool visible = false;
    int x = 0, y = 0;
};

class PipeWireSource
{
public:
    // With cursorSide > 0 every picture carries the pointer: an opaque red square of that
    // side with its hot spot at (1, 2), or a hidden pointer.
    PipeWireSource(int width, int height, int cursorSide = 0);
    ~PipeWireSource();
    PipeWireSource(const PipeWireSource &) = delete;
    PipeWireSource &operator=(const PipeWireSource &) = delete;

    // Connects to the default PipeWire daemon; true once the node has its id (within timeoutMs).
    bool start(int timeoutMs = 5000);
    uint32_t node();
    void stop();

    // Changes the picture (width * height BGRx words, rows without padding) and the pointer
    // under the source's lock, then sends it.
    void paint(const std::function<void(uint32_t *pixels)> &draw, SourcePointer pointer = {});
    // One colour over the whole picture.
    void paint(uint32_t bgrx, SourcePointer pointer = {});

    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    void onParam(uint32_t id, const spa_pod *param);
    void onProcess();
    size_t cursorMetaSize() const;

    const int m_width, m_height, m_cursorSide;
    std::mutex m_lock; // the picture and the pointer: painted on the caller's thread, sent on PipeWire's
    std::vector<uint32_t> m_picture;
    SourcePointer m_pointer;
    pw_thread_loop *m_loop = nullptr;
    pw_context *m_context = nullptr;
    pw_core *m_core = nullptr;
    pw_stream *m_stream = nullptr;
    spa_hook m_listener{};
};

} // namespace testvideo
