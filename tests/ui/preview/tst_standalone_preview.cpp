// The standalone preview under Xvfb (1366 x 768) with a window manager and the
// simulated receiver in the harness's namespaces: where the window opens, the
// receiver's screen on its label, mouse input to the receiver byte for byte
// (moves too, with no button held), full screen and back with the re-centre,
// and the close rule that stops the workers and keeps the window.
#include "ui/desktop_preview.h"
#include "ui_desktop_preview.h"

#include "receiverpeer.h"
#include "testenv.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTranslator>
#include <QtTest>

#include <memory>

namespace {

const QRect kCentred(203, 114, 960, 540);
const QString kWindowedStyle = QStringLiteral("QPushButton#btn_resize {border-image: url(:/res/menu_fullscreen.png);}");
const QString kFullScreenStyle = QStringLiteral("QPushButton#btn_resize {border-image: url(:/res/menu_normal.png);}");

QByteArray encoded(QRgb colour, const char *format)
{
    QImage image(64, 36, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

// The event lines the receiver's 8121 reader got, in order.
QList<QByteArray> events(ReceiverPeer &peer) { return peer.requestBytes(QStringLiteral("keepalive")); }

void hover(QWidget *widget, QPoint at)
{
    QMouseEvent e(QEvent::MouseMove, at, widget->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &e);
}

} // namespace

class TestStandalonePreview : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void opensCentred();
    void receiverScreenShown();
    void mouseReachesTheReceiver();
    void fullScreenAndBack();
    void closeStopsAndKeepsTheWindow();

private:
    void waitForInputLink(int connects);

    ReceiverPeer peer;
    QTranslator translator;
    std::unique_ptr<desktop_preview> window;
};

void TestStandalonePreview::initTestCase()
{
    QVERIFY(translator.load(QStringLiteral(":/res/res/en.qm")));
    QCoreApplication::installTranslator(&translator);
    QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("discovery,screen,keepalive")}));
}

void TestStandalonePreview::init()
{
    peer.clear();
    peer.set("screen", "image_hex", QString::fromLatin1(encoded(0xff1e8c32, "png").toHex()));
    window = std::make_unique<desktop_preview>();
}

void TestStandalonePreview::cleanup()
{
    window.reset();
}

void TestStandalonePreview::waitForInputLink(int connects)
{
    QCOMPARE(peer.waitForRecords("keepalive", "connect", connects, 5000).size(), connects);
}

void TestStandalonePreview::opensCentred()
{
    QCOMPARE(window->geometry(), kCentred);
    QVERIFY(window->isHidden());
    QVERIFY(!window->isPreviewing());
    QCOMPARE(window->windowTitle(), QStringLiteral("TelVano"));
    QLabel *label = window->form()->imageLabel;
    QCOMPARE(label->text(), QStringLiteral("Loading..."));
    QCOMPARE(label->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
    QCOMPARE(label->sizePolicy().verticalPolicy(), QSizePolicy::Ignored);
    QVERIFY(label->hasScaledContents());
    QVERIFY(window->hasMouseTracking());
    QVERIFY(label->hasMouseTracking());
    QPushButton *button = window->resizeButton();
    QCOMPARE(button->objectName(), QStringLiteral("btn_resize"));
    QCOMPARE(button->size(), QSize(32, 32));

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTRY_COMPARE_WITH_TIMEOUT(window->geometry(), kCentred, 3000);
    QCOMPARE(button->pos(), QPoint(960 - 42, 10));
    QCOMPARE(button->styleSheet(), kWindowedStyle);
    QVERIFY(!window->isFullScreenState());
    // Above the label, so a click on it reaches the button.
    QCOMPARE(window->childAt(button->geometry().center()), static_cast<QWidget *>(button));
}

void TestStandalonePreview::receiverScreenShown()
{
    window->startPreview(peer.address());
    QVERIFY(window->isVisible());
    QVERIFY(window->isPreviewing());
    QLabel *label = window->form()->imageLabel;
    QTRY_VERIFY_WITH_TIMEOUT(!label->pixmap(Qt::ReturnByValue).isNull(), 10000);
    QCOMPARE(label->pixmap(Qt::ReturnByValue).toImage().pixel(10, 10), QRgb(0xff1e8c32));

    // Data that is no JPEG or PNG is dropped; the last good image stays.
    peer.set("screen", "image_hex", QString::fromLatin1(encoded(0xff0000ff, "bmp").toHex()));
    const int seen = peer.records("screen").size();
    peer.waitForRecords("screen", "answer", seen + 4, 5000);
    QTest::qWait(300);
    QCOMPARE(label->pixmap(Qt::ReturnByValue).toImage().pixel(10, 10), QRgb(0xff1e8c32));
}

void TestStandalonePreview::mouseReachesTheReceiver()
{
    window->startPreview(peer.address());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    waitForInputLink(1);
    // On the label as on the window itself; coordinates scaled to 1280 x 720.
    QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(480, 270));
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, QPoint(240, 135));
    QList<QByteArray> expected{"MIRRORTOUCHEVENT\r\n0\r\n{640,360}\r\n", "MIRRORTOUCHEVENT\r\n1\r\n{320,180}\r\n"};
    QTRY_COMPARE_WITH_TIMEOUT(events(peer), expected, 5000);
    // A move with no button held is forwarded (mouse tracking), through the label
    // as well. The input sender's rate limit may swallow the first of the process.
    const QByteArray move = "MIRRORTOUCHEVENT\r\n2\r\n{128,72}\r\n";
    for (int i = 0; i < 2; ++i) {
        QTest::qWait(30);
        hover(window->form()->imageLabel, QPoint(96, 54));
    }
    QTRY_VERIFY_WITH_TIMEOUT(events(peer).size() > 2, 5000);
    QTest::qWait(200);
    const QList<QByteArray> moves = events(peer).mid(2);
    QVERIFY(moves.size() <= 2);
    for (const QByteArray &line : moves)
        QCOMPARE(line, move);
}

void TestStandalonePreview::fullScreenAndBack()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->move(20, 30);
    QTRY_COMPARE_WITH_TIMEOUT(window->pos(), QPoint(20, 30), 3000);
    QPushButton *button = window->resizeButton();

    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(window->isFullScreenState());
    QCOMPARE(button->styleSheet(), kFullScreenStyle);
    QTRY_VERIFY_WITH_TIMEOUT(window->windowState() & Qt::WindowFullScreen, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(window->geometry(), QRect(0, 0, 1366, 768), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(button->pos(), QPoint(1366 - 42, 10), 3000);
    QCOMPARE(button->styleSheet(), kFullScreenStyle);

    QElapsedTimer sinceToggle;
    sinceToggle.start();
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!window->isFullScreenState());
    QCOMPARE(button->styleSheet(), kWindowedStyle);
    // The window manager gives back the previous normal place; the centre follows
    // 100 ms after the toggle, never sooner.
    QVERIFY(!(window->windowState() & Qt::WindowFullScreen));
    qint64 centredAt = -1;
    while (sinceToggle.elapsed() < 5000) {
        if (window->geometry() == kCentred) {
            centredAt = sinceToggle.elapsed();
            break;
        }
        QTest::qWait(5);
    }
    QVERIFY2(centredAt >= 100, qPrintable(QString::number(centredAt)));
    QCOMPARE(window->geometry(), kCentred);
    QCOMPARE(button->pos(), QPoint(960 - 42, 10));
    QCOMPARE(button->styleSheet(), kWindowedStyle);
}

void TestStandalonePreview::closeStopsAndKeepsTheWindow()
{
    window->startPreview(peer.address());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    waitForInputLink(1);
    QLabel *label = window->form()->imageLabel;
    QTRY_VERIFY_WITH_TIMEOUT(!label->pixmap(Qt::ReturnByValue).isNull(), 10000);

    window->closeButtonEvent(false);
    QVERIFY(window->isHidden());
    QVERIFY(!window->isPreviewing());
    QVERIFY(window->screenFetcher() == nullptr);
    QVERIFY(window->inputSender() == nullptr);
    QCOMPARE(label->text(), QStringLiteral("Loading..."));
    QVERIFY(label->pixmap(Qt::ReturnByValue).isNull());
    // Input while stopped goes nowhere.
    QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(10, 10));

    // The next start makes new workers and shows the window again.
    peer.clear();
    window->startPreview(peer.address());
    QVERIFY(window->isVisible());
    QVERIFY(window->isPreviewing());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    waitForInputLink(1);
    QTRY_VERIFY_WITH_TIMEOUT(!label->pixmap(Qt::ReturnByValue).isNull(), 10000);
    QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(480, 270));
    QTRY_COMPARE_WITH_TIMEOUT(events(peer), QList<QByteArray>{"MIRRORTOUCHEVENT\r\n0\r\n{640,360}\r\n"}, 5000);

    // Closing through the window system is the same: hidden, stopped, not closed.
    QVERIFY(!window->close());
    QVERIFY(window->isHidden());
    QVERIFY(!window->isPreviewing());
}

QTEST_MAIN(TestStandalonePreview)
#include "tst_standalone_preview.moc"
