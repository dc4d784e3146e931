// The file and screen controller on its own, with a fake screen grab: files in
// 64 KiB parts with Cache-Control, content types, the escaped UTF-8 listing of
// the data folder without the links that lead out of it, refused paths,
// missing and unreadable files, and the 320 x 240 snapshot.
#include "httptestutil.h"
#include "platform/fake/fake_screengrab.h"
#include "web/http/httprequest.h"
#include "web/qtserver/httpresponsewriter.h"
#include "web/qtserver/staticfilecontroller.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocalServer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using httptest::Response;
using httptest::SocketPair;

namespace {

struct Answer
{
    QByteArray wire;
    Response response;
};

Answer ask(StaticFileController &controller, const QByteArray &path)
{
    Answer answer;
    SocketPair pair;
    if (!pair.open() || !pair.deliver("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n"))
        return answer;
    HttpRequest request(nullptr);
    while (pair.near->bytesAvailable() && request.getStatus() != HttpRequest::complete
           && request.getStatus() != HttpRequest::abort)
        request.readFromSocket(pair.near);
    HttpResponseWriter writer(pair.near);
    controller.handleRequest(request, writer);
    if (!writer.lastPartSent())
        writer.write(QByteArray(), true); // as the connection handler finishes it
    answer.wire = pair.closeAndCollect();
    answer.response = httptest::parseResponse(answer.wire, true);
    return answer;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

} // namespace

class TestStaticFileController : public QObject
{
    Q_OBJECT

private:
    QString root;
    platform::FakeScreenGrab grab;
    std::unique_ptr<platform::ScopedBackend<platform::ScreenGrab>> useGrab;
    std::unique_ptr<StaticFileController> controller;

private slots:
    void initTestCase()
    {
        root = QStandardPaths::writableLocation(QStandardPaths::DataLocation);
        QVERIFY(QDir().mkpath(root + "/sub"));
        writeFile(root + "/alpha.txt", "12345");
        writeFile(root + "/Beta.txt", "");
        writeFile(root + "/.hidden", "secret");
        writeFile(root + "/<b>&x.txt", "abc");
        writeFile(root + QString::fromUtf8("/日本.txt"), "ni");
        useGrab.reset(new platform::ScopedBackend<platform::ScreenGrab>(&grab));
        controller.reset(new StaticFileController(nullptr));
        QCOMPARE(controller->documentRoot(), root);
    }

    // Always the data folder itself, sorted ignoring case, hidden entries left out,
    // names escaped in the text and percent-encoded in the link.
    void listing_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("root") << QByteArray("/");
        QTest::newRow("subfolder lists the root too") << QByteArray("/sub");
        QTest::newRow("with a query") << QByteArray("/?x=1");
    }
    void listing()
    {
        QFETCH(QByteArray, path);
        const QByteArray subSize = QByteArray::number(QFileInfo(root + "/sub").size());
        const QByteArray expected =
            "<!DOCTYPE HTML>\r\n<html>\r\n<head>\r\n"
            "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\r\n"
            "</head><body>\r\n"
            "<a href=\"%3Cb%3E%26x.txt\">&lt;b&gt;&amp;x.txt(3)<br /></a>"
            "<a href=\"alpha.txt\">alpha.txt(5)<br /></a>"
            "<a href=\"Beta.txt\">Beta.txt(0)<br /></a>"
            "<a href=\"sub\">sub("
            + subSize
            + ")<br /></a>"
              "<a href=\"%E6%97%A5%E6%9C%AC.txt\">\xe6\x97\xa5\xe6\x9c\xac.txt(2)<br /></a>"
              "</body>\r\n</html>\r\n";
        const Answer a = ask(*controller, path);
        QVERIFY(a.response.complete);
        QCOMPARE(a.response.status, 200);
        QCOMPARE(a.response.body, expected);
        QVERIFY(!a.response.hasHeader("Content-Type"));
        QVERIFY(!a.response.hasHeader("Cache-Control"));
    }

    void bigFileInParts()
    {
        QByteArray bytes(200000, Qt::Uninitialized);
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 31 + i / 256);
        writeFile(root + "/big.bin", bytes);
        const Answer a = ask(*controller, "/big.bin");
        QFile::remove(root + "/big.bin");
        QVERIFY(a.response.complete);
        QCOMPARE(a.response.status, 200);
        QCOMPARE(a.response.header("Cache-Control"), QByteArray("max-age=60"));
        QCOMPARE(a.response.header("Transfer-Encoding"), QByteArray("chunked"));
        QVERIFY(!a.response.hasHeader("Content-Type"));
        QCOMPARE(a.response.chunkSizes, (QList<int>{65536, 65536, 65536, 3392}));
        QVERIFY(a.response.body == bytes);
    }

    void emptyFile()
    {
        const Answer a = ask(*controller, "/Beta.txt");
        QVERIFY(a.response.complete);
        QCOMPARE(a.response.status, 200);
        QVERIFY(a.response.body.isEmpty());
        QCOMPARE(a.response.header("Content-Type"), QByteArray("text/plain; charset=UTF-8"));
    }

    void contentTypes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("type"); // empty: no Content-Type header
        QTest::newRow("png") << "t.png" << QByteArray("image/png");
        QTest::newRow("jpg") << "t.jpg" << QByteArray("image/jpeg");
        QTest::newRow("gif") << "t.gif" << QByteArray("image/gif");
        QTest::newRow("pdf") << "t.pdf" << QByteArray("application/pdf");
        QTest::newRow("txt") << "t.txt" << QByteArray("text/plain; charset=UTF-8");
        QTest::newRow("html") << "t.html" << QByteArray("text/html; charset=UTF-8");
        QTest::newRow("htm") << "t.htm" << QByteArray("text/html; charset=UTF-8");
        QTest::newRow("css") << "t.css" << QByteArray("text/css");
        QTest::newRow("js") << "t.js" << QByteArray("text/javascript");
        QTest::newRow("svg") << "t.svg" << QByteArray("image/svg+xml");
        QTest::newRow("woff") << "t.woff" << QByteArray("font/woff");
        QTest::newRow("woff2") << "t.woff2" << QByteArray("font/woff2");
        QTest::newRow("ttf") << "t.ttf" << QByteArray("application/x-font-ttf");
        QTest::newRow("eot") << "t.eot" << QByteArray("application/vnd.ms-fontobject");
        QTest::newRow("otf") << "t.otf" << QByteArray("application/font-otf");
        QTest::newRow("upper-case suffix") << "t.PNG" << QByteArray();
        QTest::newRow("no suffix") << "README" << QByteArray();
    }
    void contentTypes()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, type);
        writeFile(root + "/" + name, "content");
        if (type.isEmpty())
            QTest::ignoreMessage(QtDebugMsg,
                                 qPrintable("StaticFileController: unknown MIME type for filename '/" + name + "'"));
        const Answer a = ask(*controller, "/" + name.toUtf8());
        QFile::remove(root + "/" + name);
        QCOMPARE(a.response.status, 200);
        QCOMPARE(a.response.header("Content-Type"), type);
        QCOMPARE(a.response.hasHeader("Content-Type"), !type.isEmpty());
        QCOMPARE(a.response.body, QByteArray("content"));
    }

    void settingsShapeHeaders()
    {
        QSettings settings(QDir(QDir::tempPath()).filePath("docroot.ini"), QSettings::IniFormat);
        settings.setValue("maxAge", "5500");
        settings.setValue("encoding", "ISO-8859-1");
        StaticFileController custom(&settings);
        const Answer a = ask(custom, "/alpha.txt");
        QCOMPARE(a.response.header("Cache-Control"), QByteArray("max-age=5"));
        QCOMPARE(a.response.header("Content-Type"), QByteArray("text/plain; charset=ISO-8859-1"));
    }

    void refusedPaths_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("dot-dot") << QByteArray("/a/../alpha.txt") << QByteArray("/a/../alpha.txt");
        QTest::newRow("encoded dot-dot") << QByteArray("/%2e%2e/x") << QByteArray("/../x");
        QTest::newRow("backslash dot-dot") << QByteArray("/sub%5C..%5Calpha.txt") << QByteArray("/sub\\..\\alpha.txt");
        QTest::newRow("no leading slash") << QByteArray("alpha.txt") << QByteArray("alpha.txt");
        QTest::newRow("sibling by prefix") << QByteArray("..x") << QByteArray("..x");
        QTest::newRow("nul byte") << QByteArray("/alpha.txt%00.png") << QByteArray("/alpha.txt");
        QTest::newRow("before the snapshot") << QByteArray("/screencapture/../x") << QByteArray("/screencapture/../x");
    }
    void refusedPaths()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, logged);
        QTest::ignoreMessage(QtWarningMsg,
                             ("StaticFileController: detected forbidden characters in path " + logged).constData());
        const Answer a = ask(*controller, path);
        QCOMPARE(a.wire, QByteArray("HTTP/1.1 403 forbidden\r\nContent-Length: 13\r\n\r\n403 forbidden"));
    }

    // A symbolic link is followed only while it stays inside the served folder.
    void symbolicLinks_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body"); // empty: refused
        QTest::newRow("link to a file outside") << QByteArray("/passwd-link") << QByteArray();
        QTest::newRow("through a link to a folder outside") << QByteArray("/etc-link/passwd") << QByteArray();
        QTest::newRow("dangling link") << QByteArray("/dangling-link") << QByteArray();
        QTest::newRow("link to a file inside") << QByteArray("/inner-link") << QByteArray("12345");
    }
    void symbolicLinks()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        struct Links
        {
            QString root;
            ~Links()
            {
                for (const char *name : {"/passwd-link", "/etc-link", "/dangling-link", "/inner-link"})
                    QFile::remove(root + name); // the listing must not see them
            }
        } links{root};
        QFile::link("/etc/passwd", root + "/passwd-link");
        QFile::link("/etc", root + "/etc-link");
        QFile::link(root + "/gone.txt", root + "/dangling-link");
        QFile::link(root + "/alpha.txt", root + "/inner-link");
        if (body.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, ("StaticFileController: " + path + " leads out of the served folder").constData());
        const Answer a = ask(*controller, path);
        if (body.isEmpty()) {
            QCOMPARE(a.wire, QByteArray("HTTP/1.1 403 forbidden\r\nContent-Length: 13\r\n\r\n403 forbidden"));
        } else {
            QCOMPARE(a.response.status, 200);
            QCOMPARE(a.response.body, body);
        }
    }

    // The listing shows only what a request for the entry would serve: a link
    // that leads out of the folder is left out, and with it its target's size.
    void listingLeavesOutLinksThatLeadOut_data()
    {
        QTest::addColumn<QString>("target"); // "@" stands for the folder outside, "%" for the served one
        QTest::addColumn<QByteArray>("entry"); // empty: not listed
        QTest::newRow("file outside") << "@/outside.txt" << QByteArray();
        QTest::newRow("folder outside") << "@" << QByteArray();
        QTest::newRow("file inside") << "%/alpha.txt" << QByteArray("<a href=\"link\">link(5)<br /></a>");
        QTest::newRow("folder inside") << "%/sub" << QByteArray("<a href=\"link\">link(");
    }
    void listingLeavesOutLinksThatLeadOut()
    {
        QFETCH(QString, target);
        QFETCH(QByteArray, entry);
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        writeFile(outside.path() + "/outside.txt", QByteArray(20, 'o'));
        target.replace("@", outside.path()).replace("%", root);
        QVERIFY(QFile::link(target, root + "/link"));
        const Answer a = ask(*controller, "/");
        QFile::remove(root + "/link");
        QCOMPARE(a.response.status, 200);
        QVERIFY2(a.response.body.contains("alpha.txt(5)"), a.response.body.constData());
        if (entry.isEmpty())
            QVERIFY2(!a.response.body.contains("link"), a.response.body.constData());
        else
            QVERIFY2(a.response.body.contains(entry), a.response.body.constData());
    }

    void missingFile()
    {
        const Answer a = ask(*controller, "/nothing-here.txt");
        QCOMPARE(a.wire, QByteArray("HTTP/1.1 404 not found\r\nContent-Length: 13\r\n\r\n404 not found"));
    }

    // A name that exists but cannot be opened for reading (a socket) is refused.
    void unreadableFile()
    {
        QLocalServer socketFile;
        QVERIFY(socketFile.listen(root + "/endpoint"));
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable("StaticFileController: Cannot open existing file " + root
                                        + "/endpoint for reading"));
        const Answer a = ask(*controller, "/endpoint");
        QCOMPARE(a.wire, QByteArray("HTTP/1.1 403 forbidden\r\nContent-Length: 13\r\n\r\n403 forbidden"));
    }

    void snapshot_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QSize>("screen");
        QTest::newRow("wide screen") << QByteArray("/screencapture") << QSize(1920, 1080);
        QTest::newRow("tall screen, query") << QByteArray("/screencapture?t=1") << QSize(600, 1000);
        QTest::newRow("longer path") << QByteArray("/screencapturexyz/more") << QSize(321, 241);
    }
    void snapshot()
    {
        QFETCH(QByteArray, path);
        QFETCH(QSize, screen);
        QImage picture(screen, QImage::Format_RGB32);
        picture.fill(QColor(200, 30, 40));
        grab.setPicture(picture);
        grab.setResult(platform::ScreenGrab::Result::ok);
        const Answer a = ask(*controller, path);
        QVERIFY(a.response.complete);
        QCOMPARE(a.response.status, 200);
        QCOMPARE(a.response.header("Content-Type"), QByteArray("image/jpeg"));
        QVERIFY(!a.response.hasHeader("Cache-Control"));
        QVERIFY(a.response.body.startsWith("\xff\xd8"));
        const QImage jpeg = QImage::fromData(a.response.body, "JPG");
        QCOMPARE(jpeg.size(), QSize(320, 240));
        const QColor centre = jpeg.pixelColor(160, 120);
        QVERIFY(qAbs(centre.red() - 200) < 12 && qAbs(centre.green() - 30) < 12 && qAbs(centre.blue() - 40) < 12);
    }

    // No picture: still 200 with the JPEG type, and an empty body.
    void snapshotWithoutPicture()
    {
        grab.setResult(platform::ScreenGrab::Result::noDisplay);
        QTest::ignoreMessage(QtWarningMsg, "StaticFileController: could not grab the screen");
        const Answer a = ask(*controller, "/screencapture");
        QVERIFY(a.response.complete);
        QCOMPARE(a.response.status, 200);
        QCOMPARE(a.response.header("Content-Type"), QByteArray("image/jpeg"));
        QVERIFY(a.response.body.isEmpty());
    }
};

QTEST_MAIN(TestStaticFileController)
#include "tst_staticfilecontroller.moc"
