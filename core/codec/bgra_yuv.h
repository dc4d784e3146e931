// BGRA to YUV 4:2:0 planar at the same size or at half of it, for the video encoder's pictures.
//
// The bytes are those FFmpeg's scaler gives for this conversion with the point filter
// (BT.601 studio range; each chroma sample from the pixel pair of the lower row of its two),
// at a fraction of its cost: its generic path runs every pixel through a horizontal and a
// vertical filter stage, which at 1920 x 1080 took about four times as long.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Converts `rows` rows of `width` pixels, both even (the encoder's pictures have even sizes).
// The rows begin at an even row of the picture: planes[1] and planes[2] point at the chroma
// row of the first of them.
void bgra_to_yuv420(const uint8_t *bgra, int stride, int width, int rows, uint8_t *const planes[3],
                    const int strides[3]);

// The same from a source of twice the width and height (its rows from row 2 * first on, at
// bgra); the bytes FFmpeg's point scaler gives for that reduction.
void bgra_to_yuv420_halved(const uint8_t *bgra, int stride, int width, int rows, uint8_t *const planes[3],
                           const int strides[3]);

// Whether the two above take the processor's vector instructions (AVX2) where it has them
// (the default) or the plain loops, which give the same bytes; returns whether it has them.
bool bgra_yuv_use_vector_code(bool use);

// Runs one job over the rows of a picture, split in parts of whole row pairs on a few threads
// that stay for the next picture; the caller's thread takes one part and returns when all are done.
class RowWorkers
{
public:
    explicit RowWorkers(int threads);
    ~RowWorkers();
    RowWorkers(const RowWorkers &) = delete;
    RowWorkers &operator=(const RowWorkers &) = delete;

    // job(first_row, rows) for every part of [0, rows); one caller at a time.
    void run(int rows, const std::function<void(int, int)> &job);

private:
    void work(int part);
    void runPart(int part);

    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_started, m_finished;
    const std::function<void(int, int)> *m_job = nullptr;
    int m_rows = 0;
    int m_parts = 1;
    int m_pending = 0;
    uint64_t m_round = 0;
    bool m_quit = false;
};
