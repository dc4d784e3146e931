#include "ui/preview_image.h"

#include <QBuffer>
#include <QImageReader>

namespace previewimage {

QByteArray formatOf(const QByteArray &data)
{
    static const QByteArray kPng = QByteArray::fromHex("89504e470d0a1a0a");
    if (data.size() >= 3 && uchar(data[0]) == 0xFF && uchar(data[1]) == 0xD8 && uchar(data[2]) == 0xFF)
        return QByteArrayLiteral("jpeg");
    if (data.startsWith(kPng))
        return QByteArrayLiteral("png");
    return QByteArray();
}

QImage decode(const QByteArray &data)
{
    return decode(data, QSize());
}

QImage decode(const QByteArray &data, const QSize &limit, QSize *original)
{
    if (data.size() > kMaxEncodedBytes)
        return QImage();
    const QByteArray format = formatOf(data);
    if (format.isEmpty())
        return QImage();
    QByteArray copy = data;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(false);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxSide || size.height() > kMaxSide ||
        qint64(size.width()) * size.height() > kMaxPixels)
        return QImage();
    if (original)
        *original = size;
    if (!limit.isEmpty() && (size.width() > limit.width() || size.height() > limit.height()))
        reader.setScaledSize(size.boundedTo(limit));
    return reader.read();
}

} // namespace previewimage
