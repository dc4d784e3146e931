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

// One row of luma and one of chroma from a source Scale times the target's size (1 or 2):
// target pixel x is source pixel Scale x + Scale - 1 (the lower right of its square when
// halving), and chroma sample x takes the pixel pair that begins at 2 Scale x + 2 (Scale - 1).
// Plain loops, which the compiler turns into vector code once Scale is a constant.
template <int Scale> inline void lumaRow(const uint8_t *__restrict src, uint8_t *__restrict y, int width)
{
    for (int x = 0; x < width; ++x) {
        const uint8_t *p = src + 4 * (Scale * x + Scale - 1);
        y[x] = uint8_t((kYR * p[2] + kYG * p[1] + kYB * p[0] + kYRound) >> 15);
    }
}

template <int Scale>
inline void chromaRow(const uint8_t *__restrict src, uint8_t *__restrict u, uint8_t *__restrict v, int samples)
{
    for (int x = 0; x < samples; ++x) {
        const uint8_t *p = src + 4 * (2 * Scale * x + 2 * (Scale - 1));
        const int b = p[0] + p[4], g = p[1] + p[5], r = p[2] + p[6];
        u[x] = uint8_t((kUR * r + kUG * g + kUB * b + kCRound) >> 16);
        v[x] = uint8_t((kVR * r + kVG * g + kVB * b + kCRound) >> 16);
    }
}

// Target row t comes from source row Scale t + Scale - 1; the chroma row of target rows
// 2c and 2c + 1 from source row Scale (2c + 1), the lower of the pair at the same size.
template <int Scale>
inline void convertRows(const uint8_t *bgra, int stride, int width, int rows, uint8_t *const planes[3],
                        const int strides[3])
{
    for (int row = 0; row + 1 < rows; row += 2) {
        for (int t = row; t < row + 2; ++t)
            lumaRow<Scale>(bgra + size_t(Scale * t + Scale - 1) * size_t(stride),
                           planes[0] + size_t(t) * size_t(strides[0]), width);
        chromaRow<Scale>(bgra + size_t(Scale * (row + 1)) * size_t(stride),
                         planes[1] + size_t(row / 2) * size_t(strides[1]),
                         planes[2] + size_t(row / 2) * size_t(strides[2]), width / 2);
    }
}

} // namespace

// Built for AVX2 too, where the processor has it.
__attribute__((target_clones("avx2", "default"))) void bgra_to_yuv420(const uint8_t *bgra, int stride, int width,
                                                                       int rows, uint8_t *const planes[3],
                                                                       const int strides[3])
{
    convertRows<1>(bgra, stride, width, rows, planes, strides);
}

__attribute__((target_clones("avx2", "default"))) void bgra_to_yuv420_halved(const uint8_t *bgra, int stride,
                                                                              int width, int rows,
                                                                              uint8_t *const planes[3],
                                                                              const int strides[3])
{
    convertRows<2>(bgra, stride, width, rows, planes, strides);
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
