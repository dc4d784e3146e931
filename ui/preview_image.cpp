#include "ui/preview_image.h"

#include <QBuffer>
#include <QImageReader>

namespace previewimage {

namespace {

// The decoders read their input a few kilobytes at a time: refusing the next read
// ends a decode within moments, and the decoder frees what it had allocated.
class AbortableBuffer : public QBuffer
{
public:
    AbortableBuffer(QByteArray *data, const std::atomic<bool> *abort) : QBuffer(data), m_abort(abort) {}

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_abort && m_abort->load(std::memory_order_relaxed))
            return -1;
        return QBuffer::readData(data, maxSize);
    }

private:
    const std::atomic<bool> *m_abort;
};

quint32 be32(const QByteArray &data, int at)
{
    const auto *p = reinterpret_cast<const uchar *>(data.constData() + at);
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
}

// Bytes a pixel once decoded: 16 bits a sample come out as 64-bit pixels, anything
// else as at most 32-bit ones.
int pngBytesPerPixel(const QByteArray &data)
{
    // Signature, then the IHDR chunk: length, type, width, height, bit depth.
    if (data.size() < 25 || data.mid(12, 4) != "IHDR")
        return -1;
    return uchar(data[24]) == 16 ? 8 : 4;
}

bool acceptable(const QSize &size)
{
    return size.isValid() && size.width() <= kMaxSide && size.height() <= kMaxSide &&
           qint64(size.width()) * size.height() <= kMaxPixels;
}

} // namespace

QByteArray formatOf(const QByteArray &data)
{
    static const QByteArray kPng = QByteArray::fromHex("89504e470d0a1a0a");
    if (data.size() >= 3 && uchar(data[0]) == 0xFF && uchar(data[1]) == 0xD8 && uchar(data[2]) == 0xFF)
        return QByteArrayLiteral("jpeg");
    if (data.startsWith(kPng))
        return QByteArrayLiteral("png");
    return QByteArray();
}

qint64 decodedBytes(const QByteArray &data)
{
    const QByteArray format = formatOf(data);
    if (format.isEmpty())
        return -1;
    int perPixel = 4;
    if (format == "png") {
        perPixel = pngBytesPerPixel(data);
        if (perPixel < 0 || be32(data, 16) > quint32(kMaxSide) || be32(data, 20) > quint32(kMaxSide))
            return -1;
        return qint64(be32(data, 16)) * be32(data, 20) * perPixel;
    }
    QByteArray copy = data;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(false);
    const QSize size = reader.size();
    if (!size.isValid())
        return -1;
    return qint64(size.width()) * size.height() * perPixel;
}

QImage decode(const QByteArray &data)
{
    return decode(data, QSize());
}

QImage decode(const QByteArray &data, const QSize &limit, QSize *original, const std::atomic<bool> *abort)
{
    if (data.size() > kMaxEncodedBytes)
        return QImage();
    const QByteArray format = formatOf(data);
    if (format.isEmpty())
        return QImage();
    const qint64 bytes = decodedBytes(data);
    if (bytes < 0 || bytes > kMaxDecodedBytes)
        return QImage();
    QByteArray copy = data;
    AbortableBuffer buffer(&copy, abort);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(false);
    const QSize size = reader.size();
    if (!acceptable(size))
        return QImage();
    if (original)
        *original = size;
    if (!limit.isEmpty() && (size.width() > limit.width() || size.height() > limit.height()))
        reader.setScaledSize(size.boundedTo(limit));
    QImage image = reader.read();
    if (abort && abort->load())
        return QImage(); // a JPEG cut short still comes back, grey below the cut
    return image;
}

} // namespace previewimage
