// What the pipeline tests share: a receiver on TCP 51030 that records every
// packet and dumps the stream, a painter for the X screen, and ffprobe/ffmpeg.
#pragma once

#include "receiverpeer.h"
#include "testenv.h"
#include "x11testutil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>
#include <QtTest>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pipeline_test {

using x11test::Painter;

// A receiver with only the video port, its stream dumped to a file of its own.
struct Receiver
{
    ReceiverPeer peer;
    QString dump;

    bool start(const QStringList &extra = {}, const QString &services = QStringLiteral("video"))
    {
        static int counter = 0;
        dump = testenv::tmpDir() + QStringLiteral("/stream%1.h264").arg(++counter);
        QFile::remove(dump);
        QStringList args{"--services", services, "--set", "video.dump=" + dump};
        for (const QString &option : extra)
            args << "--set" << ("video." + option);
        return peer.start(args);
    }
    QJsonArray packets(int atLeast, int timeoutMs = 20000)
    {
        return peer.waitForRecords(QStringLiteral("video"), QStringLiteral("packet"), atLeast, timeoutMs);
    }
};

inline QByteArray hexBytes(const QJsonValue &record, const char *field)
{
    return QByteArray::fromHex(record.toObject().value("data").toObject().value(field).toObject().value("hex")
                                   .toString().toLatin1());
}

inline int field(const QJsonValue &record, const char *name)
{
    return record.toObject().value("data").toObject().value(name).toInt();
}

inline double fieldDouble(const QJsonValue &record, const char *name)
{
    return record.toObject().value("data").toObject().value(name).toDouble();
}

// NAL unit types after start codes.
inline QList<int> nalTypes(const QByteArray &data)
{
    QList<int> types;
    for (int i = 0; i + 3 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            types << (data[i + 3] & 0x1f);
            i += 3;
        }
    }
    return types;
}

// "codec,width,height" of the first video stream, as ffprobe reads it.
inline QString probe(const QString &path)
{
    QByteArray out;
    testenv::runProgram(QStringLiteral("ffprobe"),
                        {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
                         "-of", "csv=p=0", path},
                        &out);
    return QString::fromLatin1(out).trimmed();
}

// The size of every decoded frame, in order.
inline QStringList frameSizes(const QString &path)
{
    QByteArray out;
    testenv::runProgram(QStringLiteral("ffprobe"),
                        {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=width,height", "-of",
                         "csv=p=0", path},
                        &out, 60000);
    QStringList sizes;
    for (const QByteArray &line : out.split('\n'))
        if (!line.trimmed().isEmpty())
            sizes << QString::fromLatin1(line.trimmed());
    return sizes;
}

// The mean colour (0xRRGGBB) of a rectangle of the last decoded frame.
inline uint32_t lastFrameMean(const QString &path, int width, int height, const QRect &area)
{
    QByteArray raw;
    testenv::runProgram(QStringLiteral("ffmpeg"),
                        {"-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}, &raw, 60000);
    const int frameBytes = width * height * 3;
    if (raw.size() < frameBytes)
        return 0xffffffffu;
    const auto *frame = reinterpret_cast<const uint8_t *>(raw.constData() + (raw.size() / frameBytes - 1) * frameBytes);
    long long sum[3] = {0, 0, 0};
    long long n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            for (int c = 0; c < 3; ++c)
                sum[c] += frame[(y * width + x) * 3 + c];
            ++n;
        }
    return uint32_t(sum[0] / n) << 16 | uint32_t(sum[1] / n) << 8 | uint32_t(sum[2] / n);
}

inline bool near(uint32_t a, uint32_t b, int tolerance = 12)
{
    for (int shift = 0; shift < 24; shift += 8)
        if (qAbs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tolerance)
            return false;
    return true;
}

// Runs the test in its own folder with a Quoril.ini holding the given "/Video/" keys.
inline void useSettings(const QMap<QString, QVariant> &values)
{
    const QString dir = testenv::tmpDir() + QStringLiteral("/cwd");
    QDir().mkpath(dir);
    QDir::setCurrent(dir);
    QFile::remove(dir + QStringLiteral("/Quoril.ini"));
    QSettings ini(dir + QStringLiteral("/Quoril.ini"), QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it)
        ini.setValue(it.key(), it.value());
    ini.sync();
}

} // namespace pipeline_test
