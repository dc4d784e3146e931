#include "core/codec/bgra_yuv.h"

#include <algorithm>
#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

using LumaRow = void (*)(const uint8_t *, uint8_t *, int);
using ChromaRow = void (*)(const uint8_t *, uint8_t *, uint8_t *, int);

// Target row t comes from source row Scale t + Scale - 1; the chroma row of target rows
// 2c and 2c + 1 from source row Scale (2c + 1), the lower of the pair at the same size.
template <int Scale, LumaRow luma, ChromaRow chroma>
inline void convertRows(const uint8_t *bgra, int stride, int width, int rows, uint8_t *const planes[3],
                        const int strides[3])
{
    for (int row = 0; row + 1 < rows; row += 2) {
        for (int t = row; t < row + 2; ++t)
            luma(bgra + size_t(Scale * t + Scale - 1) * size_t(stride), planes[0] + size_t(t) * size_t(strides[0]),
                 width);
        chroma(bgra + size_t(Scale * (row + 1)) * size_t(stride), planes[1] + size_t(row / 2) * size_t(strides[1]),
               planes[2] + size_t(row / 2) * size_t(strides[2]), width / 2);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same arithmetic eight pixels at a time with AVX2: the channels widened to 16 bits,
// multiplied and summed in pairs into 32 bits (exact, as in the plain loops), rounded,
// shifted and packed back to bytes. 32 target pixels (16 chroma samples) a step; whatever
// is left of a row goes through the plain loops.
#define TELVANO_AVX2 __attribute__((target("avx2")))

// Eight source pixels: at the same size the next eight; when halving, the four that pick
// names (the lower half of its indices) of each of the next two groups of eight.
template <int Scale> TELVANO_AVX2 inline __m256i sourcePixels(const uint8_t *src, __m256i pick)
{
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
    if (Scale == 1)
        return first;
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 32));
    return _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(first, pick),
                                     _mm256_permutevar8x32_epi32(second, pick), 0x20);
}

// The pixels the target's luma takes: when halving, the right one of each pair.
template <int Scale> TELVANO_AVX2 inline __m256i lumaPixels(const uint8_t *src)
{
    return sourcePixels<Scale>(src, _mm256_setr_epi32(1, 3, 5, 7, 0, 2, 4, 6));
}

// Eight luma values as 32-bit integers, in order.
TELVANO_AVX2 inline __m256i lumaOf(__m256i pixels)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i coef = _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
    // Each 128-bit half holds four pixels: the low unpack gets the first two, the high the last two.
    const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(pixels, zero), coef);
    const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(pixels, zero), coef);
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), _mm256_set1_epi32(kYRound)), 15);
}

template <int Scale>
TELVANO_AVX2 inline void lumaRowAvx2(const uint8_t *__restrict src, uint8_t *__restrict y, int width)
{
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const int stepBytes = 4 * 8 * Scale;
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const uint8_t *p = src + 4 * (Scale * x);
        const __m256i a = _mm256_packs_epi32(lumaOf(lumaPixels<Scale>(p)), lumaOf(lumaPixels<Scale>(p + stepBytes)));
        const __m256i b = _mm256_packs_epi32(lumaOf(lumaPixels<Scale>(p + 2 * stepBytes)),
                                             lumaOf(lumaPixels<Scale>(p + 3 * stepBytes)));
        // The packs work within the 128-bit halves: put the groups of four back in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(y + x),
                            _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order));
    }
    if (x < width)
        lumaRow<Scale>(src + 4 * (Scale * x), y + x, width - x);
}

// The pixel pairs of four chroma samples: when halving, the pairs that begin at source
// pixel 2 of every four.
template <int Scale> TELVANO_AVX2 inline __m256i chromaPixels(const uint8_t *src)
{
    return sourcePixels<Scale>(src, _mm256_setr_epi32(2, 3, 6, 7, 0, 1, 4, 5));
}

// The channel sums of each pixel pair as 16-bit values: b, g, r, a for each of the four pairs.
TELVANO_AVX2 inline __m256i pairSums(__m256i pixels)
{
    const __m256i byChannel = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6,
                                               3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(pixels, byChannel), _mm256_set1_epi8(1));
}

// Sixteen samples of one chroma plane from the pair sums of 32 pixels, as 16-bit values
// in the order the packs leave them.
TELVANO_AVX2 inline __m256i chromaOf(const __m256i (&sums)[4], __m256i coef)
{
    const __m256i round = _mm256_set1_epi32(kCRound);
    const __m256i first = _mm256_hadd_epi32(_mm256_madd_epi16(sums[0], coef), _mm256_madd_epi16(sums[1], coef));
    const __m256i second = _mm256_hadd_epi32(_mm256_madd_epi16(sums[2], coef), _mm256_madd_epi16(sums[3], coef));
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(first, round), 16),
                              _mm256_srai_epi32(_mm256_add_epi32(second, round), 16));
}

template <int Scale>
TELVANO_AVX2 inline void chromaRowAvx2(const uint8_t *__restrict src, uint8_t *__restrict u, uint8_t *__restrict v,
                                       int samples)
{
    const __m256i coefU = _mm256_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
    const __m256i coefV = _mm256_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
    // After the packs the samples of a half come as pairs 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15.
    const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10,
                                           11, 4, 5, 12, 13, 6, 7, 14, 15);
    const int stepBytes = 4 * 8 * Scale;
    int x = 0;
    for (; x + 16 <= samples; x += 16) {
        const uint8_t *p = src + 4 * (2 * Scale * x);
        __m256i sums[4];
        for (int i = 0; i < 4; ++i)
            sums[i] = pairSums(chromaPixels<Scale>(p + i * stepBytes));
        // U in the low quarter of each half, V in the high; gathered as U | V, then put in order.
        const __m256i both = _mm256_packus_epi16(chromaOf(sums, coefU), chromaOf(sums, coefV));
        const __m256i packed = _mm256_permute4x64_epi64(both, 0xd8);
        const __m256i ordered = _mm256_shuffle_epi8(packed, order);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(u + x), _mm256_castsi256_si128(ordered));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(v + x), _mm256_extracti128_si256(ordered, 1));
    }
    if (x < samples)
        chromaRow<Scale>(src + 4 * (2 * Scale * x), u + x, v + x, samples - x);
}

bool haveAvx2()
{
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return have;
}
#else
bool haveAvx2() { return false; }
#endif

std::atomic<bool> vectorCode{true};

template <int Scale>
void convert(const uint8_t *bgra, int stride, int width, int rows, uint8_t *const planes[3], const int strides[3])
{
#if defined(__x86_64__) || defined(__i386__)
    if (vectorCode.load(std::memory_order_relaxed) && haveAvx2()) {
        convertRows<Scale, lumaRowAvx2<Scale>, chromaRowAvx2<Scale>>(bgra, stride, width, rows, planes, strides);
        return;
    }
#endif
    convertRows<Scale, lumaRow<Scale>, chromaRow<Scale>>(bgra, stride, width, rows, planes, strides);
}

} // namespace

bool bgra_yuv_use_vector_code(bool use)
{
    vectorCode.store(use);
    return haveAvx2();
}

void bgra_to_yuv420(const uint8_t *bgra, int stride, int width, int rows, uint8_t *const planes[3],
                    const int strides[3])
{
    convert<1>(bgra, stride, width, rows, planes, strides);
}

void bgra_to_yuv420_halved(const uint8_t *bgra, int stride, int width, int rows, uint8_t *const planes[3],
                           const int strides[3])
{
    convert<2>(bgra, stride, width, rows, planes, strides);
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
