#include "core/codec/bgra_yuv.h"

#include <algorithm>

namespace {

// The scaler's fixed-point coefficients (15 fractional bits) and its rounding: luma goes
// through a 15-bit intermediate ((sum + 16 << 15 + 256) >> 8) that is rounded to 8 bits
// ((v + 64) >> 7); chroma takes the sum of a pixel pair, hence one bit more. Both steps
// are folded into one shift here, which gives the same integer.
enum : int {
    kYR = 8414, kYG = 16519, kYB = 3208,
    kUR = -4865, kUG = -9528, kUB = 14392,
    kVR = 14392, kVG = -12061, kVB = -2332,
};
const int kYRound = (16 << 15) + 256 + (64 << 8);
const int kCRound = (128 << 16) + 512 + (64 << 9);

// Plain loops over one row, which the compiler turns into vector code; built for AVX2 too
// where the processor has it.
__attribute__((target_clones("avx2", "default"))) void lumaRow(const uint8_t *__restrict src, uint8_t *__restrict y,
                                                                int width)
{
    for (int x = 0; x < width; ++x) {
        const int b = src[4 * x], g = src[4 * x + 1], r = src[4 * x + 2];
        y[x] = uint8_t((kYR * r + kYG * g + kYB * b + kYRound) >> 15);
    }
}

__attribute__((target_clones("avx2", "default"))) void chromaRow(const uint8_t *__restrict src, uint8_t *__restrict u,
                                                                  uint8_t *__restrict v, int pairs)
{
    for (int x = 0; x < pairs; ++x) {
        const int b = src[8 * x] + src[8 * x + 4], g = src[8 * x + 1] + src[8 * x + 5], r = src[8 * x + 2] + src[8 * x + 6];
        u[x] = uint8_t((kUR * r + kUG * g + kUB * b + kCRound) >> 16);
        v[x] = uint8_t((kVR * r + kVG * g + kVB * b + kCRound) >> 16);
    }
}

// The same for a source twice the size: each target pixel is the lower right one of its
// square of four, each chroma sample the third and fourth pixel of the third row of its four.
__attribute__((target_clones("avx2", "default"))) void lumaRowHalved(const uint8_t *__restrict src,
                                                                      uint8_t *__restrict y, int width)
{
    for (int x = 0; x < width; ++x) {
        const int b = src[8 * x + 4], g = src[8 * x + 5], r = src[8 * x + 6];
        y[x] = uint8_t((kYR * r + kYG * g + kYB * b + kYRound) >> 15);
    }
}

__attribute__((target_clones("avx2", "default"))) void chromaRowHalved(const uint8_t *__restrict src,
                                                                        uint8_t *__restrict u, uint8_t *__restrict v,
                                                                        int samples)
{
    for (int x = 0; x < samples; ++x) {
        const uint8_t *p = src + 16 * x + 8;
        const int b = p[0] + p[4], g = p[1] + p[5], r = p[2] + p[6];
        u[x] = uint8_t((kUR * r + kUG * g + kUB * b + kCRound) >> 16);
        v[x] = uint8_t((kVR * r + kVG * g + kVB * b + kCRound) >> 16);
    }
}

} // namespace

void bgra_to_yuv420_halved(const uint8_t *bgra, int stride, int width, int rows, uint8_t *const planes[3],
                           const int strides[3])
{
    for (int row = 0; row + 1 < rows; row += 2) {
        // Target rows row and row + 1 come from source rows 2 row + 1 and 2 row + 3; their
        // chroma row from source row 2 row + 2.
        const uint8_t *top = bgra + size_t(2 * row) * size_t(stride);
        lumaRowHalved(top + stride, planes[0] + size_t(row) * size_t(strides[0]), width);
        lumaRowHalved(top + 3 * size_t(stride), planes[0] + size_t(row + 1) * size_t(strides[0]), width);
        chromaRowHalved(top + 2 * size_t(stride), planes[1] + size_t(row / 2) * size_t(strides[1]),
                        planes[2] + size_t(row / 2) * size_t(strides[2]), width / 2);
    }
}

void bgra_to_yuv420(const uint8_t *bgra, int stride, int width, int rows, uint8_t *const planes[3],
                    const int strides[3])
{
    for (int row = 0; row + 1 < rows; row += 2) {
        const uint8_t *upper = bgra + size_t(row) * size_t(stride);
        const uint8_t *lower = upper + stride;
        lumaRow(upper, planes[0] + size_t(row) * size_t(strides[0]), width);
        lumaRow(lower, planes[0] + size_t(row + 1) * size_t(strides[0]), width);
        // Each chroma row comes from the lower of its two rows.
        chromaRow(lower, planes[1] + size_t(row / 2) * size_t(strides[1]),
                  planes[2] + size_t(row / 2) * size_t(strides[2]), width / 2);
    }
}

RowWorkers::RowWorkers(int threads)
{
    m_parts = std::clamp(threads, 1, 16);
    for (int part = 1; part < m_parts; ++part)
        m_threads.emplace_back([this, part] { work(part); });
}

RowWorkers::~RowWorkers()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_started.notify_all();
    for (std::thread &t : m_threads)
        t.join();
}

void RowWorkers::runPart(int part)
{
    // In whole row pairs, so that no chroma row is shared by two parts.
    const int pairs = (m_rows + 1) / 2;
    const int first = 2 * int(int64_t(pairs) * part / m_parts);
    const int end = std::min(m_rows, 2 * int(int64_t(pairs) * (part + 1) / m_parts));
    if (end > first)
        (*m_job)(first, end - first);
}

void RowWorkers::run(int rows, const std::function<void(int, int)> &job)
{
    if (m_parts == 1 || rows < 2 * m_parts) {
        job(0, rows);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_job = &job;
        m_rows = rows;
        m_pending = m_parts - 1;
        ++m_round;
    }
    m_started.notify_all();
    runPart(0);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_finished.wait(lock, [this] { return m_pending == 0; });
    m_job = nullptr;
}

void RowWorkers::work(int part)
{
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_started.wait(lock, [&] { return m_quit || m_round != seen; });
        if (m_quit)
            return;
        seen = m_round;
        lock.unlock();
        runPart(part);
        lock.lock();
        if (--m_pending == 0)
            m_finished.notify_one();
    }
}
