// Decodes the images a receiver sends (its screen, its board pages). Only JPEG
// and PNG are read, and what a decode would allocate is reckoned from the header
// before any pixel is decoded, so a hostile answer cannot reach the other image
// plug-ins or exhaust memory. A decode can be ended part way by another thread.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <atomic>

namespace previewimage {

constexpr int kMaxEncodedBytes = 32 * 1024 * 1024;
constexpr int kMaxSide = 8192;
constexpr qint64 kMaxPixels = qint64(8192) * 4608;
// The pixels one decode may allocate: the largest accepted image at 8 bits a sample.
// A PNG of 16 bits a sample decodes at 8 bytes a pixel, so it may have half as many.
constexpr qint64 kMaxDecodedBytes = kMaxPixels * 4;

// "jpeg", "png", or empty when the data is neither.
QByteArray formatOf(const QByteArray &data);
// What decoding the data whole would allocate for its pixels, from its header alone;
// -1 when the header cannot be read.
qint64 decodedBytes(const QByteArray &data);
// The decoded image, or a null image when the data is not an acceptable JPEG or PNG.
QImage decode(const QByteArray &data);
// The same, scaled down to fit limit in each direction (the aspect ratio is not
// kept, as the preview stretches its image anyway); a JPEG is decoded at the
// smaller size directly. An empty limit, or an image within it, keeps its size.
// original, when given, receives the size the image has in the data. Once abort
// is set (from any thread) the decode stops reading and yields a null image.
QImage decode(const QByteArray &data, const QSize &limit, QSize *original = nullptr,
              const std::atomic<bool> *abort = nullptr);

} // namespace previewimage
