// The preview's small parts: the toolbar's modes and menu ids, a thumbnail's
// click and check rules and its file name, the one-request HTTP utility
// against a local server (one report per request, time-out, replacement,
// body cap), and which image data is decoded at all.
#include "ui/desktop_preview_httputil.h"
#include "ui/desktop_preview_image_item.h"
#include "ui/desktop_preview_toolbar.h"
#include "ui/desktop_preview_tv_and_board.h"
#include "ui/preview_image.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QImage>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

// The image is written straight into a byte array through a QBuffer, so no test needs an image
// file on disk. A format Qt cannot write leaves the array empty.
QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

QImage solid(int w, int h, QRgb colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// A PNG whose header claims a size; the pixel data is never reached.
QByteArray pngClaiming(quint32 width, quint32 height)
{
    QByteArray png = encoded(solid(2, 2, 0xff00ff00), "png");
    // IHDR's width and height follow the 8-byte signature, the length and the type.
    for (int i = 0; i < 4; ++i) {
        // PNG stores numbers most significant byte first, so byte i takes the bits from 24 - 8 * i
        // upwards. A width of 9000, which is 0x2328, becomes 00 00 23 28 at offsets 16 to 19; the
        // height goes to offsets 20 to 23 in the same way.
        png[16 + i] = char(width >> (24 - 8 * i));
        png[20 + i] = char(height >> (24 - 8 * i));
    }
    return png;
}

// A small HTTP server on loopback that answers each request by its path.
class StubServer : public QObject
{
    Q_OBJECT
public:
    QTcpServer server;
    // Counts requests whose header block has arrived, including the ones under "/silent" that get
    // no answer. Tests wait on it to know that a request has reached the server, or to show that
    // none did.
    int requests = 0;
    QByteArray redirectTo; // where "/redirect" points

    // Port 0 lets the system choose a free port, so several servers can run side by side. url()
    // reads that port back, and so gives a usable address only while the server is listening.
    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path);
    }

    StubServer()
    {
        // One newConnection signal may stand for several waiting connections, so the loop takes
        // sockets until none is left.
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                // The socket becomes a child of the stub, so a connection left open by "/silent"
                // lasts as long as the stub and goes with it.
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, this, [this, s] { answer(s); });
            }
        });
    }

private:
    void answer(QTcpSocket *s)
    {
        const QByteArray request = s->readAll();
        // The blank line ends the header block, and a GET has no body after it, so from here on
        // the request can be answered.
        if (!request.contains("\r\n\r\n"))
            return;
        // Counted before the "/silent" check, because a test has to see that an unanswered request
        // came in.
        ++requests;
        // The request line reads "GET /page HTTP/1.1", so the second word is the path. value()
        // gives an empty array when there is no second word, where an index would be out of range.
        const QByteArray path = request.split(' ').value(1);
        if (path.startsWith("/silent"))
            return; // never answered
        QByteArray status = "200 OK", body = "body of " + path;
        if (path == "/missing")
            status = "404 Not Found", body = "not here";
        else if (path == "/big")
            body = QByteArray(300000, 'b');
        QByteArray extra;
        if (path == "/redirect")
            status = "302 Found", extra = "Location: " + redirectTo + "\r\n";
        s->write("HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                 "\r\n" + extra + "Connection: close\r\n\r\n" + body);
        // Qt sends what is still waiting to be written before it closes the connection, so the
        // 300000 bytes of "/big" are not cut short here.
        s->disconnectFromHost();
    }
};

} // namespace

// QtTest runs each private slot as a test of its own. A slot whose name ends in _data is not a
// test: it fills the table of rows that the slot of the same name then runs through, one row at a
// time.
class TestPreviewWidgets : public QObject
{
    Q_OBJECT
private slots:
    void toolbarModes_data();
    void toolbarModes();
    void toolbarMenuIds();

    void thumbnailClicks();
    void thumbnailBoxesAfterHideAndShow();
    void thumbnailFileName_data();
    void thumbnailFileName();
    void thumbnailLoadsItsImage();

    void httpOutcomes_data();
    void httpOutcomes();
    void httpTimeout();
    void httpReplacedRequestReportsNothing();
    void httpRedirectIsNotFollowed();

    void decode_data();
    void decode();

    void savedNames_data();
    void savedNames();
    void savedNamesNeverOverwrite();
};

// "before" is set first, so that a row proves a change and not just the state the toolbar was
// built in. In the first row mode 16 comes before mode 4, so the board pages button has to come
// back and the mirror button has to go.
void TestPreviewWidgets::toolbarModes_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("board");
    QTest::addColumn<bool>("mirror");
    QTest::newRow("4: board pages button") << 16 << 4 << true << false;
    QTest::newRow("16: mirror button") << 4 << 16 << false << true;
    QTest::newRow("32: neither") << 4 << 32 << false << false;
    // Mode 8 is none of 4, 16 and 32, so the mirror button that mode 16 brought up must stay. The
    // next row does the same with mode 0 after mode 32.
    QTest::newRow("other value after 16 changes nothing") << 16 << 8 << false << true;
    QTest::newRow("other value after 32 changes nothing") << 32 << 0 << false << false;
}

void TestPreviewWidgets::toolbarModes()
{
    QFETCH(int, before);
    QFETCH(int, mode);
    QFETCH(bool, board);
    QFETCH(bool, mirror);
    // The toolbar is never shown, so isVisible() would be false for each button. isHidden() tells
    // only whether the button itself was hidden, which is what setMode() decides.
    desktop_preview_toolbar toolbar;
    toolbar.setMode(before);
    toolbar.setMode(mode);
    QCOMPARE(!toolbar.findChild<QPushButton *>("btnBoardPage")->isHidden(), board);
    QCOMPARE(!toolbar.findChild<QPushButton *>("btnMirror")->isHidden(), mirror);
    for (const char *always : {"btnClose", "btnHome", "btnBack"})
        QVERIFY(!toolbar.findChild<QPushButton *>(always)->isHidden());
}

void TestPreviewWidgets::toolbarMenuIds()
{
    desktop_preview_toolbar toolbar;
    // As built: the board pages button shows, the mirror button does not.
    QVERIFY(!toolbar.findChild<QPushButton *>("btnBoardPage")->isHidden());
    QVERIFY(toolbar.findChild<QPushButton *>("btnMirror")->isHidden());
    QCOMPARE(toolbar.minimumSize(), QSize(75, 365));
    QSignalSpy spy(&toolbar, &desktop_preview_toolbar::onMenuClicked);
    // The order of this list is the order of the clicks and so of the ids in the spy. btnMirror is
    // hidden at this point, but click() works on a hidden button as long as it is enabled.
    const QList<QPair<const char *, int>> buttons{
        {"btnClose", 8}, {"btnHome", 2}, {"btnBack", 1}, {"btnMirror", 16}, {"btnBoardPage", 4}};
    for (const auto &b : buttons)
        toolbar.findChild<QPushButton *>(b.first)->click();
    // The count is checked before the loop reads the spy by index; with fewer signals than
    // buttons, at(i) would run past its end.
    QCOMPARE(spy.size(), buttons.size());
    for (int i = 0; i < buttons.size(); ++i)
        QCOMPARE(spy.at(i).at(0).toInt(), buttons.at(i).second);
    // A call that does not come from one of the five buttons says nothing.
    toolbar.onClicked();
    QCOMPARE(spy.size(), buttons.size());
}

void TestPreviewWidgets::thumbnailClicks()
{
    desktop_preview_image_item item;
    auto *box = item.findChild<QCheckBox *>("checkBox");
    // The spy stays connected through the whole test, so its count also covers the clicks made
    // later, while the box is shown.
    QSignalSpy clicked(&item, &desktop_preview_image_item::onClicked);

    // Box hidden: a click opens the page and leaves the box alone.
    QVERIFY(!item.isCheckBoxVisible());
    item.click();
    QCOMPARE(clicked.size(), 1);
    QVERIFY(!item.isChecked());

    // Box shown: clicks on the thumbnail tick and untick it.
    item.setCheckBoxVisible(true);
    item.click();
    QVERIFY(item.isChecked());
    item.click();
    QVERIFY(!item.isChecked());
    // A click on the box and one on the thumbnail: unticked again.
    box->click();
    QVERIFY(item.isChecked());
    item.click();
    QVERIFY(!item.isChecked());
    // Still the one signal from when the box was hidden: the four clicks made since then changed
    // the tick and opened nothing.
    QCOMPARE(clicked.size(), 1);
}

// Hiding the box also drops its tick. If the tick stayed, a page chosen earlier would be chosen
// again when the boxes come back, and the next click would untick it instead of ticking it.
void TestPreviewWidgets::thumbnailBoxesAfterHideAndShow()
{
    desktop_preview_image_item item;
    item.setCheckBoxVisible(true);
    item.click();
    QVERIFY(item.isChecked());
    item.setCheckBoxVisible(false);
    item.setCheckBoxVisible(true);
    QVERIFY(item.isCheckBoxVisible());
    QVERIFY(!item.isChecked());
    item.click();
    QVERIFY(item.isChecked());
}

// The name is what follows the last slash, or the whole string if there is none. A URL that ends
// with a slash gives an empty name, which savedPageName() also takes, see the rows of
// savedNames_data().
void TestPreviewWidgets::thumbnailFileName_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");
    QTest::newRow("last part") << "http://10.1.1.1:8000/b/page1.jpg" << "page1.jpg";
    QTest::newRow("no slash at all") << "page1.jpg" << "page1.jpg";
    QTest::newRow("ends with a slash") << "http://10.1.1.1:8000/b/" << "";
    QTest::newRow("case kept") << "http://h/B/Page.JPG" << "Page.JPG";
}

void TestPreviewWidgets::thumbnailFileName()
{
    QFETCH(QString, url);
    QFETCH(QString, name);
    desktop_preview_image_item item;
    item.setUrl(url);
    QCOMPARE(item.fileName(), name);
}

// The bytes are handed to the item directly, as if a request had just succeeded, so no server is
// needed. The spy has to exist before that call, or the end of the load could be missed.
void TestPreviewWidgets::thumbnailLoadsItsImage()
{
    desktop_preview_image_item item;
    QVERIFY(item.pixmap().isNull());
    QSignalSpy ended(&item, &desktop_preview_image_item::loadEnded);
    item.getPagesSuccess(encoded(solid(40, 30, 0xff102030), "png"));
    // Decoded on a thread of its own: the item has it once the load ends.
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 5000);
    QCOMPARE(item.pixmap().size(), QSize(40, 30));
    // Undecodable data leaves it without an image (it paints "Loading..." again).
    item.getPagesSuccess("not an image");
    // loadEnded comes after a failed decode as well, so the count goes from 1 to 2. Code that
    // waits for the end of a load can rely on it whether or not there is a picture.
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 2, 5000);
    QVERIFY(item.pixmap().isNull());
}

// Each row must end in exactly one signal, onSuccess or onFailed. For "/big" the body of 300000
// bytes is three times the cap of 100000, so it counts as a failure although the status is 200.
void TestPreviewWidgets::httpOutcomes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<bool>("success");
    QTest::newRow("body") << "/page" << qint64(1 << 20) << true;
    QTest::newRow("HTTP error status") << "/missing" << qint64(1 << 20) << false;
    QTest::newRow("body over the cap") << "/big" << qint64(100000) << false;
    // This is a marker and not a path: httpOutcomes() turns it into the address of a port that
    // nobody listens on.
    QTest::newRow("refused") << "refused" << qint64(1 << 20) << false;
}

void TestPreviewWidgets::httpOutcomes()
{
    QFETCH(QString, path);
    QFETCH(qint64, cap);
    QFETCH(bool, success);
    StubServer stub;
    QVERIFY(stub.listen());
    // The address is built while the server still listens. After close() its port reads as 0, so
    // for the refused row the URL has to be made first and the server closed second.
    QString url = stub.url(path);
    if (path == QLatin1String("refused")) {
        url = stub.url(QStringLiteral("/"));
        stub.server.close();
    }
    desktop_preview_httputil http;
    http.setMaxBodyBytes(cap);
    QSignalSpy ok(&http, &desktop_preview_httputil::onSuccess);
    QSignalSpy failed(&http, &desktop_preview_httputil::onFailed);
    http.get(url);
    // Waiting for the sum of both signals ends as soon as either arrives, so a wrong outcome shows
    // up in the comparisons below and not as a wait that runs out.
    QTRY_COMPARE_WITH_TIMEOUT(ok.size() + failed.size(), 1, 5000);
    QTest::qWait(300); // nothing more comes
    QCOMPARE(ok.size(), success ? 1 : 0);
    QCOMPARE(failed.size(), success ? 0 : 1);
    if (success)
        QCOMPARE(ok.first().first().toByteArray(), QByteArray("body of ") + path.toLatin1());
}

void TestPreviewWidgets::httpTimeout()
{
    StubServer stub;
    QVERIFY(stub.listen());
    desktop_preview_httputil http;
    QSignalSpy ok(&http, &desktop_preview_httputil::onSuccess);
    QSignalSpy failed(&http, &desktop_preview_httputil::onFailed);
    QElapsedTimer since;
    since.start();
    http.get(stub.url(QStringLiteral("/silent")));
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 12000);
    // The failure may not come before about six seconds. The limit is 5990 ms, which lets a timer
    // fire a few milliseconds early, and the measurement starts before get(), so it cannot come
    // out too short.
    QVERIFY2(since.elapsed() >= 5990, qPrintable(QString::number(since.elapsed())));
    // Giving up on a request can itself set off further signals, so the test listens a little
    // longer for a second report.
    QTest::qWait(500);
    QCOMPARE(failed.size(), 1);
    QCOMPARE(ok.size(), 0);
}

void TestPreviewWidgets::httpReplacedRequestReportsNothing()
{
    StubServer stub;
    QVERIFY(stub.listen());
    desktop_preview_httputil http;
    QSignalSpy ok(&http, &desktop_preview_httputil::onSuccess);
    QSignalSpy failed(&http, &desktop_preview_httputil::onFailed);
    http.get(stub.url(QStringLiteral("/silent")));
    // The first request must have reached the server before the second get() replaces it;
    // otherwise the test would only cover a request that was never under way.
    QTRY_COMPARE_WITH_TIMEOUT(stub.requests, 1, 5000);
    http.get(stub.url(QStringLiteral("/second")));
    QTRY_COMPARE_WITH_TIMEOUT(ok.size(), 1, 5000);
    QCOMPARE(ok.first().first().toByteArray(), QByteArray("body of /second"));
    // The first request's time-out would have run out by now; it reports nothing.
    QTest::qWait(6500);
    QCOMPARE(failed.size(), 0);
    QCOMPARE(ok.size(), 1);
}

void TestPreviewWidgets::httpRedirectIsNotFollowed()
{
    // Two servers, so that following the redirect would show as a request at the second one.
    // redirectTo can be filled in only after both listen, because the URL holds the port.
    StubServer first, elsewhere;
    QVERIFY(first.listen() && elsewhere.listen());
    first.redirectTo = elsewhere.url(QStringLiteral("/page")).toLatin1();
    desktop_preview_httputil http;
    QSignalSpy ok(&http, &desktop_preview_httputil::onSuccess);
    QSignalSpy failed(&http, &desktop_preview_httputil::onFailed);
    http.get(first.url(QStringLiteral("/redirect")));
    QTRY_COMPARE_WITH_TIMEOUT(ok.size() + failed.size(), 1, 5000);
    QTest::qWait(300);
    // This is the real check. Whether the redirect itself counts as success or failure is left
    // open; the next line asks only for one report.
    QCOMPARE(elsewhere.requests, 0);
    QCOMPARE(ok.size() + failed.size(), 1);
}

// An invalid "limit" means decode() is called without one, and an invalid "size" means the result
// must be a null image. The BMP and PPM rows hold complete pictures that Qt can write, so it is
// their format that gets them refused.
void TestPreviewWidgets::decode_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QSize>("limit");
    QTest::addColumn<QSize>("size");
    const QImage image = solid(64, 36, 0xffc81e32);
    QTest::newRow("PNG") << encoded(image, "png") << QSize() << QSize(64, 36);
    QTest::newRow("JPEG") << encoded(image, "jpg") << QSize() << QSize(64, 36);
    QTest::newRow("BMP is not read") << encoded(image, "bmp") << QSize() << QSize();
    QTest::newRow("PPM is not read") << encoded(image, "ppm") << QSize() << QSize();
    QTest::newRow("PNG claiming 100000 x 100000") << pngClaiming(100000, 100000) << QSize() << QSize();
    QTest::newRow("PNG claiming 9000 x 10") << pngClaiming(9000, 10) << QSize() << QSize();
    QTest::newRow("JPEG marks, nothing else") << QByteArray::fromHex("ffd8ffd9") << QSize() << QSize();
    QTest::newRow("empty") << QByteArray() << QSize() << QSize();
    // Decoded for the shown size: only ever scaled down, each direction on its own.
    const QImage large = solid(1280, 720, 0xffc81e32);
    QTest::newRow("JPEG above the limit") << encoded(large, "jpg") << QSize(320, 180) << QSize(320, 180);
    QTest::newRow("PNG above the limit") << encoded(large, "png") << QSize(300, 200) << QSize(300, 200);
    // Width and height are limited separately and the proportions are not kept: 1280 is cut to
    // 640, while 720 is already below 960 and stays, which gives 640 x 720.
    QTest::newRow("wider than the limit only") << encoded(large, "jpg") << QSize(640, 960) << QSize(640, 720);
    QTest::newRow("within the limit") << encoded(image, "png") << QSize(960, 540) << QSize(64, 36);
    // A limit of 100 x 100 does not rescue the picture: the size claimed in the header counts, not
    // the size it would be scaled to.
    QTest::newRow("too large whatever the limit") << pngClaiming(9000, 10) << QSize(100, 100) << QSize();
}

void TestPreviewWidgets::decode()
{
    QFETCH(QByteArray, data);
    QFETCH(QSize, limit);
    QFETCH(QSize, size);
    const QImage image = limit.isValid() ? previewimage::decode(data, limit) : previewimage::decode(data);
    QCOMPARE(image.isNull(), !size.isValid());
    if (size.isValid()) {
        QCOMPARE(image.size(), size);
        const QRgb centre = image.pixel(size.width() / 2, size.height() / 2);
        // JPEG does not keep colours exactly, so each channel may be off by 4. The pixel comes
        // from the centre, away from the edges.
        QVERIFY(qAbs(qRed(centre) - 0xc8) <= 4 && qAbs(qGreen(centre) - 0x1e) <= 4 && qAbs(qBlue(centre) - 0x32) <= 4);
    }
}

// "plain" is the name as it may be used in a folder, or empty if it is refused; "saved" is that
// name with an extension that fits a JPEG file. A refused name stays empty and is not given an
// extension.
void TestPreviewWidgets::savedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("saved"); // a JPEG file: its extension says so
    QTest::newRow("plain") << "page1.jpg" << "page1.jpg" << "page1.jpg";
    QTest::newRow("JPEG in capitals") << "Page1.JPEG" << "Page1.JPEG" << "Page1.JPEG";
    QTest::newRow("PNG name") << "page1.png" << "page1.png" << "page1.jpg";
    QTest::newRow("other image name") << "scan.TIFF" << "scan.TIFF" << "scan.jpg";
    QTest::newRow("no extension") << "page1" << "page1" << "page1.jpg";
    QTest::newRow("dots that are no image extension") << "notes.v2" << "notes.v2" << "notes.v2.jpg";
    // A dot at the very start does not begin an extension, so nothing is replaced here and ".jpg"
    // is added after the whole name.
    QTest::newRow("starts with a dot") << ".png" << ".png" << ".png.jpg";
    QTest::newRow("spaces and unicode kept") << "Seite 1 – Übersicht.png" << "Seite 1 – Übersicht.png"
                                             << "Seite 1 – Übersicht.jpg";
    QTest::newRow("empty (URL ended with /)") << "" << "" << "";
    QTest::newRow("dot") << "." << "" << "";
    QTest::newRow("dot dot") << ".." << "" << "";
    QTest::newRow("backslash") << "..\\..\\x.jpg" << "" << "";
    QTest::newRow("line break") << "a\nb.jpg" << "" << "";
    QTest::newRow("tab") << "a\tb.jpg" << "" << "";
    // The hex escape ends at the dot, since a dot is not a hex digit. A letter from a to f in that
    // place would be read as part of the number.
    QTest::newRow("DEL") << QStringLiteral("a\x7f.jpg") << "" << "";
}

void TestPreviewWidgets::savedNames()
{
    QFETCH(QString, name);
    QFETCH(QString, plain);
    QFETCH(QString, saved);
    QCOMPARE(desktop_preview_tv_and_board::plainFileName(name), plain);
    QCOMPARE(desktop_preview_tv_and_board::savedPageName(name), saved);
}

void TestPreviewWidgets::savedNamesNeverOverwrite()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.path();
    // Makes an empty file. The QFile closes it on leaving the lambda, so it exists on disk before
    // the next call to freePath().
    auto touchFile = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly);
    };
    // freePath() only finds a free name and does not create the file, so the test has to create
    // each one before the next number can come up.
    QCOMPARE(desktop_preview_tv_and_board::freePath(folder, "p.jpg"), folder + "/p.jpg");
    QVERIFY(touchFile(folder + "/p.jpg"));
    QCOMPARE(desktop_preview_tv_and_board::freePath(folder, "p.jpg"), folder + "/p (1).jpg");
    QVERIFY(touchFile(folder + "/p (1).jpg"));
    QCOMPARE(desktop_preview_tv_and_board::freePath(folder, "p.jpg"), folder + "/p (2).jpg");
    // No extension, and a name that starts with a dot.
    QVERIFY(touchFile(folder + "/page"));
    QCOMPARE(desktop_preview_tv_and_board::freePath(folder, "page"), folder + "/page (1)");
    QVERIFY(touchFile(folder + "/.hidden"));
    // As with the saved names, the leading dot is no extension: the number goes to the end and
    // does not come before ".hidden".
    QCOMPARE(desktop_preview_tv_and_board::freePath(folder, ".hidden"), folder + "/.hidden (1)");
}

QTEST_MAIN(TestPreviewWidgets)
#include "tst_preview_widgets.moc"
