// Decodes the images a receiver sends (its screen, its board pages). Only JPEG
// and PNG are read, and their size is checked before any pixel is decoded, so
// a hostile answer cannot reach the other image plug-ins or exhaust memory.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

namespace previewimage {

constexpr int kMaxEncodedBytes = 32 * 1024 * 1024;
constexpr int kMaxSide = 8192;
constexpr qint64 kMaxPixels = qint64(8192) * 4608;

// "jpeg", "png", or empty when the data is neither.
QByteArray formatOf(const QByteArray &data);
// The decoded image, or a null image when the data is not an acceptable JPEG or PNG.
QImage decode(const QByteArray &data);
// The same, scaled down to fit limit in each direction (the aspect ratio is not
// kept, as the preview stretches its image anyway); a JPEG is decoded at the
// smaller size directly. An empty limit, or an image within it, keeps its size.
// original, when given, receives the size the image has in the data.
QImage decode(const QByteArray &data, const QSize &limit, QSize *original = nullptr);

} // namespace previewimage
