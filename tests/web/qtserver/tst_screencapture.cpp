// The desktop snapshot under a real X server: the grab itself from many
// threads at once, and "/screencapture" through the server, checked by
// ffprobe and decoded from concurrent requests on the handler threads.
#include "httptestutil.h"
#include "platform/screengrab.h"
#include "testenv.h"
#include "web/qtserver/staticfilecontroller.h"

#include <QImage>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using httptest::Client;
using httptest::Response;
using httptest::ServerThread;

namespace {

const QColor kBackground(200, 30, 40);
const QSize kScreen(1366, 768); // as the harness is asked for in CMakeLists.txt

bool near(const QColor &a, const QColor &b)
{
    return qAbs(a.red() - b.red()) < 12 && qAbs(a.green() - b.green()) < 12 && qAbs(a.blue() - b.blue()) < 12;
}

} // namespace

class TestScreenCapture : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!testenv::hasDisplay())
            QSKIP("needs an X server");
        QCOMPARE(testenv::runProgram("xsetroot", {"-solid", kBackground.name()}), 0);
    }

    void grabOnManyThreads()
    {
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&good] {
                for (int i = 0; i < 5; ++i) {
                    QImage image;
                    if (platform::screenGrab().grabDesktop(&image) == platform::ScreenGrab::Result::ok
                        && image.size() == kScreen && image.format() == QImage::Format_RGB32
                        && near(image.pixelColor(kScreen.width() / 2, kScreen.height() / 2), kBackground))
                        ++good;
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        QCOMPARE(good.load(), 40);
    }

    void snapshotIsA320x240Jpeg()
    {
        QSettings settings(testenv::tmpDir() + "/webserver.ini", QSettings::IniFormat);
        StaticFileController controller(nullptr);
        ServerThread server(&settings, &controller);
        QVERIFY(server.startServer());

        const QString file = testenv::tmpDir() + "/snap.jpg";
        QCOMPARE(testenv::runProgram("curl", {"-s", "-o", file, "http://127.0.0.1:56000/screencapture?t=1"}), 0);
        QByteArray probe;
        QCOMPARE(testenv::runProgram("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height",
                                                 "-of", "csv=p=0", file},
                                     &probe),
                 0);
        QCOMPARE(probe.trimmed(), QByteArray("mjpeg,320,240"));
    }

    // Many handler threads grab, scale and encode at the same time.
    void concurrentRequests()
    {
        QSettings settings(testenv::tmpDir() + "/webserver.ini", QSettings::IniFormat);
        StaticFileController controller(nullptr);
        ServerThread server(&settings, &controller);
        QVERIFY(server.startServer());

        std::atomic<int> good{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < 8; ++t) {
            clients.emplace_back([&good] {
                Client c;
                if (!c.connectTo())
                    return;
                for (int i = 0; i < 4; ++i) {
                    c.send("GET /screencapture HTTP/1.1\r\nHost: h\r\n\r\n");
                    const Response r = c.next();
                    const QImage jpeg = QImage::fromData(r.body, "JPG");
                    if (r.complete && r.header("Content-Type") == "image/jpeg" && jpeg.size() == QSize(320, 240)
                        && near(jpeg.pixelColor(160, 120), kBackground))
                        ++good;
                }
            });
        }
        for (std::thread &t : clients)
            t.join();
        QCOMPARE(good.load(), 32);
    }
};

QTEST_MAIN(TestScreenCapture)
#include "tst_screencapture.moc"
