// The stream control's wire texts: request headers byte for byte, the property-list
// bodies as a receiver decodes them (Python's plistlib), and the audio port rules.
#include "core/stream/rtsp_messages.h"
#include "testenv.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <plist/plist.h>

namespace {

// Decodes a binary property list with plistlib and returns it as JSON
// (data values as Latin-1 text), with the keys of the stream in their order.
QJsonObject decodeWithPython(const QByteArray &body)
{
    // Key order is returned in separate lists because QJsonObject sorts its keys and would lose
    // it. Byte strings go through Latin-1, which maps each byte to one character, since JSON has
    // no type for raw bytes. FMT_BINARY makes an XML property list fail.
    const char *script =
        "import sys, json, plistlib\n"
        "root = plistlib.loads(sys.stdin.buffer.read(), fmt=plistlib.FMT_BINARY)\n"
        "s = root['streams'][0]\n"
        "conv = lambda v: v.decode('latin-1') if isinstance(v, bytes) else v\n"
        "print(json.dumps({'rootkeys': list(root), 'keys': list(s), 'values': {k: conv(v) for k, v in s.items()},"
        " 'types': {k: type(v).__name__ for k, v in s.items()}, 'count': len(root['streams'])}))\n";
    QProcess proc;
    proc.start(testenv::python(), {QStringLiteral("-c"), QString::fromLatin1(script)});
    proc.waitForStarted();
    proc.write(body);
    // The script reads its input to the end, so without this it would wait until the timeout
    // below.
    proc.closeWriteChannel();
    proc.waitForFinished(10000);
    // If Python fails or prints nothing, this is an empty object, and the comparisons in the
    // calling test fail.
    return QJsonDocument::fromJson(proc.readAllStandardOutput()).object();
}

// Builds a reply with one stream in a streams array. With withPort false the dataPort key is
// absent and port is ignored.
QByteArray replyWithPort(qint64 port, bool withPort = true)
{
    plist_t stream = plist_new_dict();
    plist_dict_set_item(stream, "type", plist_new_uint(96));
    if (withPort)
        plist_dict_set_item(stream, "dataPort", plist_new_uint(uint64_t(port)));
    plist_dict_set_item(stream, "controlPort", plist_new_uint(7001));
    plist_t streams = plist_new_array();
    // The array takes over the stream, and the root dictionary takes over the array, so freeing
    // the root at the end releases them all.
    plist_array_append_item(streams, stream);
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "streams", streams);
    char *bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    // Copies the bytes, because the buffer belongs to libplist and is freed on the next line.
    QByteArray out(bin, int(length));
    plist_to_bin_free(bin);
    plist_free(root);
    return out;
}

} // namespace

class TestRtspMessages : public QObject
{
    Q_OBJECT
private slots:
    void headers_data()
    {
        // Passed as int and cast back in the test, so the enum needs no metatype registration.
        QTest::addColumn<int>("verb");
        QTest::addColumn<int>("cseq");
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("setup") << int(rtsp::Verb::Setup) << 0 << 143
                               << QByteArray("SETUP rtsp://10.0.0.2 RTSP/1.0\r\nCSeq: 0\r\nUser-Agent: Quoril (Quoril 1.0)\r\n"
                                             "Content-Length: 143\r\n\r\n");
        // A request without a body still carries Content-Length: 0.
        QTest::newRow("options") << int(rtsp::Verb::Options) << 2 << 0
                                 << QByteArray("OPTIONS rtsp://10.0.0.2 RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: Quoril (Quoril "
                                               "1.0)\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("teardown") << int(rtsp::Verb::Teardown) << 17 << 99
                                  << QByteArray("TEARDOWN rtsp://10.0.0.2 RTSP/1.0\r\nCSeq: 17\r\nUser-Agent: Quoril "
                                                "(Quoril 1.0)\r\nContent-Length: 99\r\n\r\n");
    }
    void headers()
    {
        QFETCH(int, verb);
        QFETCH(int, cseq);
        QFETCH(int, length);
        QFETCH(QByteArray, expected);
        QCOMPARE(rtsp::requestHeader(static_cast<rtsp::Verb>(verb), QStringLiteral("10.0.0.2"), cseq, length), expected);
    }

    void videoBody_data()
    {
        QTest::addColumn<bool>("window8up");
        QTest::newRow("windows 8 and later") << true;
        QTest::newRow("older windows") << false;
    }
    void videoBody()
    {
        QFETCH(bool, window8up);
        // Has characters of two and three bytes in UTF-8: 10 characters become 15 bytes, so a
        // Latin-1 conversion or a length counted in characters would show.
        const QString name = QStringLiteral("Büro-PC 会议");
        const QJsonObject decoded = decodeWithPython(
            rtsp::videoBody(name, QStringLiteral("10.77.1.1"), QStringLiteral("02:42:AC:11:00:02"), window8up));
        QCOMPARE(decoded.value("count").toInt(), 1);
        QStringList keys;
        for (const auto &k : decoded.value("keys").toArray())
            keys << k.toString();
        // The order matters as well as the set of keys. For older windows the version key is left
        // out altogether rather than sent as false.
        QStringList expected{"type", "windowStream"};
        if (window8up)
            expected << "window8upVersion";
        expected << "machine_name" << "machine_ip" << "machine_mac_address";
        QCOMPARE(keys, expected);
        const QJsonObject values = decoded.value("values").toObject();
        const QJsonObject types = decoded.value("types").toObject();
        QCOMPARE(values.value("type").toInt(), 110);
        // The JSON value alone would not tell an integer from a real number, so the Python type is
        // checked too.
        QCOMPARE(types.value("type").toString(), QStringLiteral("int"));
        QCOMPARE(values.value("windowStream").toBool(), true);
        QCOMPARE(types.value("machine_name").toString(), QStringLiteral("bytes"));
        // The name travels as UTF-8 without a terminating zero.
        QCOMPARE(values.value("machine_name").toString().toLatin1(), name.toUtf8());
        QCOMPARE(values.value("machine_ip").toString(), QStringLiteral("10.77.1.1"));
        QCOMPARE(values.value("machine_mac_address").toString(), QStringLiteral("02:42:AC:11:00:02"));
    }

    void audioBody()
    {
        const QJsonObject decoded = decodeWithPython(rtsp::audioBody());
        QStringList keys;
        for (const auto &k : decoded.value("keys").toArray())
            keys << k.toString();
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(keys, (QStringList{"type", "audioFormat"}));
        QCOMPARE(decoded.value("values").toObject().value("type").toInt(), 96);
        QCOMPARE(decoded.value("values").toObject().value("audioFormat").toInt(), 16777216);
    }

    void dataPort_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("port");
        QTest::newRow("port 7002") << replyWithPort(7002) << 7002;
        QTest::newRow("port 1") << replyWithPort(1) << 1;
        QTest::newRow("port 65535") << replyWithPort(65535) << 65535;
        // 0 is the answer for no usable port, so a sent 0, a value above 65535, a missing key and
        // an unreadable body all end up there.
        QTest::newRow("port 0") << replyWithPort(0) << 0;
        QTest::newRow("port 65536") << replyWithPort(65536) << 0;
        QTest::newRow("no dataPort") << replyWithPort(0, false) << 0;
        QTest::newRow("empty") << QByteArray() << 0;
        // Starts like a binary property list but has no valid structure behind it, so a check of
        // the first bytes would not be enough.
        QTest::newRow("garbage") << QByteArray("bplist00 not really") << 0;
        // The same reply that yields 7002 in the first row.
        QByteArray padded = replyWithPort(7002);
        // Padding by the full limit puts the body over it whatever the size of the reply itself.
        padded.append(QByteArray(rtsp::MaxReplyBody, '\0'));
        QTest::newRow("over 4096 bytes") << padded << 0;
    }
    void dataPort()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, port);
        QCOMPARE(rtsp::dataPortFromReply(body), port);
    }
};

QTEST_GUILESS_MAIN(TestRtspMessages)
#include "tst_rtsp_messages.moc"
