// The receiver preview window against the simulated receiver in the harness's
// namespaces and X server: its geometry, the floating button's click rules on
// the fake clock, the toolbar sliding in and out, the receiver's screen on the
// window (read back with xwd), a receiver flooding it with the largest pictures,
// a restart while the old fetcher still ends, input to the receiver byte for
// byte, and the board pages: list, grid, page view, saving, and every way they fail.
#include "core/preview/imageloader.h"
#include "ui/desktop_preview_image_item.h"
#include "ui/desktop_preview_toolbar.h"
#include "ui/desktop_preview_tv_and_board.h"
#include "ui/messagebox.h"
#include "ui_desktop_preview_tv_and_board.h"

#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_process.h"

#include "latencyprobe.h"
#include "procmemory.h"
#include "receiverpeer.h"
#include "testenv.h"

#include <QApplication>
#include <QBuffer>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QGridLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTouchEvent>
#include <QWaitCondition>
#include <QTranslator>
#include <QtTest>

#include <atomic>
#include <memory>

#include <zlib.h>

namespace {

// The colour the receiver's screen has unless a test changes it: red 0xc8, green 0x1e, blue 0x32,
// the same values receiverScreenShown() looks for on the display.
const QRgb kScreenColour = 0xffc81e32;

QByteArray encoded(const QImage &image, const char *format = "png")
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

QByteArray solidPng(QRgb colour, int w = 64, int h = 36)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return encoded(image);
}

// The value is put together byte by byte, so neither the byte order of the machine nor the
// alignment of the data matters. The cast before each shift keeps a top byte of 0x80 or more from
// overflowing an int. The caller makes sure that four bytes follow "at".
uint32_t be32(const QByteArray &data, int at)
{
    const auto *p = reinterpret_cast<const uint8_t *>(data.constData() + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The colour of one screen pixel, read with `xwd -root`.
QRgb screenPixel(QPoint at)
{
    // Each failure gives 0. That is a fully transparent pixel and so never equals an opaque colour
    // a test waits for, which lets a repeated comparison simply try again.
    QByteArray data;
    // The fixed part of an XWD header is 25 fields of four bytes, so with 100 bytes the reads
    // below stay inside the data.
    if (testenv::runProgram(QStringLiteral("xwd"), {"-root", "-silent"}, &data) != 0 || data.size() < 100)
        return 0;
    const uint32_t headerSize = be32(data, 0);
    const int width = int(be32(data, 16)), height = int(be32(data, 20));
    const uint32_t byteOrder = be32(data, 28), bitsPerPixel = be32(data, 44), bytesPerLine = be32(data, 48);
    const uint32_t colours = be32(data, 76);
    // The header size includes the window name that follows the fixed fields. After it come the
    // colour map entries, 12 bytes each, and only then the pixels.
    const int offset = int(headerSize + colours * 12);
    // 32 bits (B, G, R, X) or packed 24 bits (B, G, R) per pixel, least significant first.
    const int bytes = int(bitsPerPixel / 8);
    // Other pixel sizes, a point outside the screen and a dump that was cut short all end here,
    // before the pointer below is formed.
    if ((bytes != 3 && bytes != 4) || at.x() >= width || at.y() >= height ||
        data.size() < offset + int(bytesPerLine) * height)
        return 0;
    const auto *p =
        reinterpret_cast<const uint8_t *>(data.constData() + offset + at.y() * bytesPerLine + at.x() * bytes);
    // With the most significant byte first, a 32-bit pixel starts with its unused byte, so red is
    // p[1]; a packed 24-bit pixel has red at p[0].
    if (byteOrder != 0)
        return bytes == 4 ? qRgb(p[1], p[2], p[3]) : qRgb(p[0], p[1], p[2]);
    return qRgb(p[2], p[1], p[0]);
}

// Every quantisation value of a JPEG file; quality 100 makes them all 1.
QList<int> jpegQuantisation(const QByteArray &jpeg)
{
    // Walks the segments from the start of the file up to the picture data and collects the tables
    // on the way. Data that does not start like a JPEG gives an empty list, so callers also check
    // that the list is not empty.
    QList<int> values;
    // The first two bytes are the start marker, which has no length field, so the first segment
    // begins at 2.
    int pos = 2;
    while (pos + 4 <= jpeg.size() && uchar(jpeg[pos]) == 0xFF) {
        const uchar marker = uchar(jpeg[pos + 1]);
        const int length = (uchar(jpeg[pos + 2]) << 8) | uchar(jpeg[pos + 3]);
        // After the start of scan comes compressed data, which is not divided into segments, so
        // the walk has to stop. The tables have been seen by then.
        if (marker == 0xDA)
            break;
        if (marker == 0xDB) {
            int at = pos + 4;
            // One segment may hold several tables. The length counts its own two bytes: 67 is one
            // table of 1 + 64 bytes, 132 is two of them.
            while (at < pos + 2 + length) {
                // The upper half of the byte before each table gives the size of its values: zero
                // for one byte each, otherwise two. The lower half is the table's number, which
                // does not matter here.
                const bool wide = (uchar(jpeg[at]) >> 4) != 0;
                ++at;
                for (int i = 0; i < 64; ++i) {
                    values << (wide ? (uchar(jpeg[at]) << 8 | uchar(jpeg[at + 1])) : uchar(jpeg[at]));
                    at += wide ? 2 : 1;
                }
            }
        }
        // The length leaves out the two marker bytes, so they are added: a segment of length 67
        // moves the position by 69.
        pos += 2 + length;
    }
    return values;
}

// A chunk is length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data together, which is why those two are joined first. QDataStream writes most
// significant byte first unless told otherwise, as PNG needs.
QByteArray pngChunk(const char *type, const QByteArray &data)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << quint32(data.size());
    QByteArray body = QByteArray(type, 4) + data;
    // Written raw: the stream operator for a QByteArray would put a length of its own in front.
    stream.writeRawData(body.constData(), body.size());
    stream << quint32(crc32(0, reinterpret_cast<const Bytef *>(body.constData()), uInt(body.size())));
    return out;
}

// A PNG of w x h RGBA pixels at 8 or 16 bits a sample: a gradient across, every row
// alike (each after the first filtered as "up", all zero), compressed as it is
// written, so that the test never holds the pixels it asks the window to decode.
QByteArray rgbaPng(int w, int h, int bitDepth)
{
    // Four samples a pixel: 8192 pixels take 32768 bytes at 8 bits and 65536 at 16. With 4608 rows
    // that decodes to 144 MiB or 288 MiB.
    const int rowBytes = w * 4 * bitDepth / 8;
    // The extra byte in front names the row's filter. It stays 0 here, so the first row is taken
    // as it stands.
    QByteArray first(rowBytes + 1, '\0');
    for (int i = 1; i <= rowBytes; ++i)
        first[i] = char((i * 7) & 0xff);
    // Filter 2 adds each byte to the one above it. With only zeros to add, the row repeats the one
    // before, and thousands of such rows compress to very little.
    const QByteArray up = QByteArray(1, '\2') + QByteArray(rowBytes, '\0');
    // Zeroed so that zlib uses its own allocation functions, which it does when these fields are
    // null.
    z_stream z = {};
    deflateInit(&z, 9);
    QByteArray idat;
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    // Runs once more than there are rows. The last turn brings no input and only asks zlib to
    // finish the stream.
    for (int y = 0; y <= h; ++y) {
        const QByteArray &row = y == 0 ? first : up;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(row.constData()));
        z.avail_in = y < h ? uInt(row.size()) : 0;
        const int flush = y < h ? Z_NO_FLUSH : Z_FINISH;
        // A completely full output buffer may mean that more is waiting, so deflate() is called
        // again with the same input state until it leaves room.
        do {
            z.next_out = reinterpret_cast<Bytef *>(buffer.data());
            z.avail_out = uInt(buffer.size());
            deflate(&z, flush);
            idat.append(buffer.constData(), buffer.size() - int(z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    QByteArray header;
    QDataStream stream(&header, QIODevice::WriteOnly);
    // Colour type 6 is red, green, blue and alpha. The three zeros after it are the standard
    // compression, the standard filter set and no interlacing.
    stream << quint32(w) << quint32(h) << quint8(bitDepth) << quint8(6) << quint8(0) << quint8(0) << quint8(0);
    return QByteArray::fromHex("89504e470d0a1a0a") + pngChunk("IHDR", header) + pngChunk("IDAT", idat) +
           pngChunk("IEND", QByteArray());
}

// What arrived on the input connection since the last clear(), one entry per message, so tests can
// compare both the exact bytes and their order.
QList<QByteArray> events(ReceiverPeer &peer) { return peer.requestBytes(QStringLiteral("keepalive")); }

// Paths in the order the receiver recorded them. The request for the list is among them as
// "/getPages", so tests that count pages filter by "/board/" or by a full path.
QStringList pageGets(ReceiverPeer &peer)
{
    QStringList out;
    for (const QJsonValue &v : peer.records(QStringLiteral("pages")))
        out << v.toObject().value("data").toObject().value("path").toString();
    return out;
}

// Mouse events stamped with the time the user made them (ms, wrapping).
void pressLeft(QWidget *widget, QPoint local, QPoint global, quint32 at)
{
    // The stamp is set by hand because the floating button measures how long it was held from the
    // events' own times. sendEvent() delivers at once, so the effect can be checked on the next
    // line.
    QMouseEvent e(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    e.setTimestamp(at);
    QApplication::sendEvent(widget, &e);
}

// During a move no button changes, so the button is NoButton while the state still has the left
// one down. The local point may stay the same as the button travels under the pointer; the global
// point carries the drag.
void moveLeft(QWidget *widget, QPoint local, QPoint global, quint32 at)
{
    QMouseEvent e(QEvent::MouseMove, local, global, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    e.setTimestamp(at);
    QApplication::sendEvent(widget, &e);
}

void releaseLeft(QWidget *widget, QPoint local, QPoint global, quint32 at)
{
    QMouseEvent e(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    e.setTimestamp(at);
    QApplication::sendEvent(widget, &e);
}

void touch(QWidget *widget, QEvent::Type type, Qt::TouchPointState state, QPointF at)
{
    // Made once and never deleted, since Qt holds a touch device by pointer. All touches of the
    // test therefore come from the same device.
    static QTouchDevice *device = [] {
        auto *d = new QTouchDevice;
        d->setType(QTouchDevice::TouchScreen);
        return d;
    }();
    // The same point id for begin and end, so both events belong to one finger.
    QTouchEvent::TouchPoint point(11);
    point.setState(state);
    point.setPos(at);
    QTouchEvent e(type, device, Qt::NoModifier, state, {point});
    QApplication::sendEvent(widget, &e);
}

// The bytes travel as hex text because JSON cannot carry raw binary data.
QJsonObject page(const QString &name, const QByteArray &bytes)
{
    return QJsonObject{{"name", name}, {"hex", QString::fromLatin1(bytes.toHex())}};
}

// Only a box that is on the screen counts, so one that was closed but still exists is not taken
// for a new message. Null means the user was told nothing.
messageBox *shownMessageBox()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<messageBox *>(w); box && box->isVisible())
            return box;
    return nullptr;
}

// Looks through the labels inside the widget for a part of their text, so the wording around it
// can change without breaking a test.
bool showsText(QWidget *widget, const QString &part)
{
    for (QLabel *label : widget->findChildren<QLabel *>())
        if (label->text().contains(part))
            return true;
    return false;
}

// The real clock, except that one thread, once named, stops in its next reading of
// the tick count until released: a fetcher that takes its time to end.
class HoldingClock : public platform::Clock
{
public:
    // Only a reference is kept: the real clock has to outlive this one.
    explicit HoldingClock(platform::Clock &real) : m_real(real) {}
    uint32_t tickCount() override
    {
        // Fetched before the lock, so that after the lock is given up the function reads no member
        // of this object any more.
        platform::Clock &real = m_real;
        {
            // The block ends before the real clock is read, so other threads do not wait for the
            // lock meanwhile.
            QMutexLocker lock(&m_mutex);
            if (m_held && QThread::currentThread() == m_held) {
                // Announces the stop first and waits second. This is what waitUntilHolding() waits
                // for, and it stays true until the thread has really left the loop below.
                m_holding = true;
                m_changed.wakeAll();
                // A loop, because a wait may also end when another change is announced, or for no
                // reason at all. Only release() clears m_held.
                while (m_held)
                    m_changed.wait(&m_mutex);
                // The second half of the handshake: release() waits for this before it returns.
                m_holding = false;
                m_changed.wakeAll();
            }
        }
        return real.tickCount();
    }
    void sleepMs(uint32_t ms) override { m_real.sleepMs(ms); }
    // Takes effect at the thread's next reading of the tick count. A thread that does not read it
    // runs on, which is why tests call waitUntilHolding() afterwards.
    void hold(QThread *thread)
    {
        QMutexLocker lock(&m_mutex);
        m_held = thread;
    }
    bool waitUntilHolding(int ms)
    {
        QDeadlineTimer deadline(ms);
        QMutexLocker lock(&m_mutex);
        // Checks again after each wake-up, since one may come without the thread having stopped.
        // After the deadline the result is false.
        while (!m_holding && !deadline.hasExpired())
            m_changed.wait(&m_mutex, deadline);
        return m_holding;
    }
    // Returns once the held thread has gone on.
    void release()
    {
        // With no thread held this returns at once, so it does no harm to call it a second time,
        // as the guard in restartAtOnceWaitsForTheOldFetcher() does.
        QMutexLocker lock(&m_mutex);
        m_held = nullptr;
        m_changed.wakeAll();
        while (m_holding)
            m_changed.wait(&m_mutex);
    }

private:
    platform::Clock &m_real;
    QMutex m_mutex;
    QWaitCondition m_changed;
    // This and m_holding are read and written by several threads, and only with m_mutex locked.
    QThread *m_held = nullptr;
    bool m_holding = false;
};

// The source ports the receiver saw screen requests from.
QSet<int> requestPorts(ReceiverPeer &peer)
{
    // A set, so the many requests a fetcher sends from one socket count once: its size tells how
    // many fetchers have asked so far.
    QSet<int> ports;
    for (const QJsonValue &v : peer.records(QStringLiteral("screen"))) {
        const QJsonObject r = v.toObject();
        if (r.value("kind").toString() == QLatin1String("request"))
            ports.insert(r.value("data").toObject().value("from_port").toInt());
    }
    return ports;
}

} // namespace

// One simulated receiver serves the whole run, while init() and cleanup() give each test a new
// main window and a new preview window. Whatever a test changes on the receiver therefore outlives
// it unless it is set back.
class TestPreviewWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void geometryAtStart();
    void floatingButtonClick_data();
    void floatingButtonClick();
    void toolbarSlidesInAndOut();
    void resizeRecentres();
    void receiverScreenShown();
    void floodOfLargePicturesKeepsTheWindowAnswering();
    void restartAtOnceWaitsForTheOldFetcher();
    void inputReachesTheReceiver();
    void toolbarModeFollowsTheReceiver_data();
    void toolbarModeFollowsTheReceiver();
    void boardPagesGrid();
    void boardPagesAreBounded();
    void largePngPagesKeepTheWindowAnswering_data();
    void largePngPagesKeepTheWindowAnswering();
    void shutdownEndsADecodeUnderWay();
    void failedPageLoadsFreeTheirSlots_data();
    void failedPageLoadsFreeTheirSlots();
    void reloadsHoldOneSlotEach();
    void pagesShownAtTheirSize();
    void pageListProblems_data();
    void pageListProblems();
    void refreshRebuildsTheGrid();
    void pageViewFillsTheWindow();
    void savingTickedPages();
    void savingKeepsEveryPageAndStopsOnCancel();
    void savingFailuresAreShown();
    void savedFolderNamedWhenItCannotBeOpened_data();
    void savedFolderNamedWhenItCannotBeOpened();
    void gridRebuiltWhileSaving();
    void closeShowsTheMainWindowAndReuses();
    void shutdownNeverShowsTheMainWindow();

private:
    void openBoard(const QJsonArray &pages);
    // The address at which the receiver offers a page. The window keeps only URLs on the receiver
    // itself, so page lists made by hand are built with this.
    QString pageUrl(const QString &name) const
    {
        return QStringLiteral("http://%1:8000/board/%2").arg(peer.address(), name);
    }

    ReceiverPeer peer;
    QTranslator translator;
    // Declared before useProcess, which holds its address, and so destroyed after it.
    platform::FakeProcess process;
    std::unique_ptr<platform::ScopedBackend<platform::Process>> useProcess;
    // Comes before the preview window, which was given a pointer to it: members are destroyed in
    // reverse order, so the preview goes first here as it does in cleanup().
    std::unique_ptr<QWidget> mainWindow;
    std::unique_ptr<desktop_preview_tv_and_board> window;
};

void TestPreviewWindow::initTestCase()
{
    // Loaded before the first window exists, because texts are translated when they are set. The
    // comparisons with "Loading..." and the other messages depend on it.
    QVERIFY(translator.load(QStringLiteral(":/res/res/en.qm")));
    QCoreApplication::installTranslator(&translator);
    QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("discovery,screen,keepalive,pages")}));
    // From here on, opening a folder is only recorded. One test puts the real backend in its place
    // and has to restore this one.
    useProcess = std::make_unique<platform::ScopedBackend<platform::Process>>(&process);
}

void TestPreviewWindow::init()
{
    // Empties the records of the test before, so that the counts of requests and events start from
    // zero.
    peer.clear();
    peer.set("screen", "image_hex", QString::fromLatin1(solidPng(kScreenColour).toHex()));
    // Small enough that even this little PNG needs several fragments, so putting them together is
    // part of each test that shows the screen.
    peer.set("screen", "fragment_size", 40);
    peer.set("pages", "pages", QJsonArray());
    // This and the next two settings are what the board tests change to produce odd lists and
    // errors; without the reset the next test would inherit them.
    peer.set("pages", "list_body", QJsonValue::Null);
    peer.set("pages", "urls", QJsonValue::Null);
    peer.set("pages", "status", QJsonObject());
    mainWindow = std::make_unique<QWidget>();
    mainWindow->resize(300, 200);
    // Has to be visible to begin with, or the later checks that the preview hides it would prove
    // nothing.
    mainWindow->show();
    window = std::make_unique<desktop_preview_tv_and_board>(mainWindow.get());
    // Folders left by an earlier test would spoil savingTickedPages(), which expects to find
    // exactly one.
    QDir(desktop_preview_tv_and_board::boardBaseFolder()).removeRecursively();
}

void TestPreviewWindow::cleanup()
{
    // Before the main window, which the preview points to and may still show while it is being
    // closed.
    window.reset();
    mainWindow.reset();
    // Message boxes are windows of their own and can outlast the preview. One left open would be
    // found by shownMessageBox() in the next test. The list is a copy, so deleting while going
    // through it is fine.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<messageBox *>(w))
            delete w;
    // savingFailuresAreShown() leaves a plain file where the base folder should be. Removing the
    // folder in init() does not take a file away; this does, and it fails without effect on a
    // folder.
    QFile::remove(desktop_preview_tv_and_board::boardBaseFolder());
}

void TestPreviewWindow::geometryAtStart()
{
    QCOMPARE(window->size(), QSize(960, 540));
    QCOMPARE(window->windowTitle(), QStringLiteral("TelvanoShare"));
    // At the right edge, 960 - 45 = 915, and around the middle of the height: 540 / 2 - 49 = 221.
    QCOMPARE(window->floatingButton()->geometry(), QRect(915, 221, 45, 99));
    QCOMPARE(window->toolbar()->size(), QSize(75, 365));
    QVERIFY(window->toolbar()->isHidden());
    QVERIFY(!window->isPreviewing());
    QCOMPARE(window->form()->lbPreview->text(), QStringLiteral("Loading..."));
    // The main window is passed to the constructor but does not become the parent. The preview is
    // thus a top-level window that stays up when the main one hides, and the unique_ptr is its
    // only owner.
    QVERIFY(window->parent() == nullptr);
}

void TestPreviewWindow::floatingButtonClick_data()
{
    // heldMs is the difference between the event stamps; handledLateMs is real time during which
    // the release waits. Only the first may decide whether this was a click.
    QTest::addColumn<int>("heldMs");
    QTest::addColumn<int>("dragY");
    QTest::addColumn<int>("handledLateMs");
    QTest::addColumn<bool>("opens");
    QTest::newRow("quick click") << 0 << 0 << 0 << true;
    // Both limits are inclusive: 500 ms and 5 pixels still open the toolbar, one more of either
    // does not. The drag counts in both directions, hence the row with -6.
    QTest::newRow("500 ms") << 500 << 0 << 0 << true;
    QTest::newRow("501 ms") << 501 << 0 << 0 << false;
    // A busy window takes the release long after the user made it: the hold is the events'.
    QTest::newRow("quick click handled late") << 10 << 0 << 600 << true;
    QTest::newRow("5 pixels down") << 100 << 5 << 0 << true;
    QTest::newRow("6 pixels down") << 100 << 6 << 0 << false;
    QTest::newRow("6 pixels up") << 100 << -6 << 0 << false;
    QTest::newRow("a long drag") << 100 << 120 << 0 << false;
}

void TestPreviewWindow::floatingButtonClick()
{
    QFETCH(int, heldMs);
    QFETCH(int, dragY);
    QFETCH(int, handledLateMs);
    QFETCH(bool, opens);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QPushButton *button = window->floatingButton();
    const QPoint local(20, 40);
    const QPoint global = button->mapToGlobal(local);
    // Just before the event clock wraps.
    const quint32 pressedAt = 0xFFFFFF00u;
    // The stamp is 256 ms short of the 32-bit limit. A hold of 500 ms therefore ends at stamp 244,
    // and only an unsigned subtraction gives 500 again.
    pressLeft(button, local, global, pressedAt);
    if (dragY) {
        // Two moves, the first half way: 5 pixels become 2 and then 5. A button that added up
        // steps wrongly would miss the final position.
        moveLeft(button, local, global + QPoint(0, dragY / 2), pressedAt + 1);
        moveLeft(button, local, global + QPoint(0, dragY), pressedAt + 2);
    }
    // Sleeps without running the event loop, like a window too busy to take the release.
    QThread::msleep(ulong(handledLateMs));
    releaseLeft(button, local, global + QPoint(0, dragY), pressedAt + quint32(heldMs));
    // The drag moves the button vertically only.
    QCOMPARE(button->pos(), QPoint(915, 221 + dragY));
    // Exactly one of toolbar and floating button is visible afterwards. After a drag that does not
    // count as a click, the button simply stays where it was dropped.
    QCOMPARE(window->toolbar()->isVisible(), opens);
    QCOMPARE(button->isVisible(), !opens);
}

void TestPreviewWindow::toolbarSlidesInAndOut()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::mouseClick(window->floatingButton(), Qt::LeftButton);
    QVERIFY(window->toolbar()->isVisible());
    // The final place is inside the right edge, 960 - 75 = 885, and centred, (540 - 365) / 2 = 87
    // with the remainder dropped. The toolbar is visible from the start of the slide, so its
    // position needs the wait.
    QTRY_COMPARE_WITH_TIMEOUT(window->toolbar()->pos(), QPoint(885, 87), 3000);
    // Its close button (menu id 8) slides it out; the floating button comes back at the end.
    window->toolbar()->findChild<QPushButton *>("btnClose")->click();
    // Nothing but the sliding toolbar can be used meanwhile: the button comes back only when the
    // slide is over.
    QVERIFY(window->floatingButton()->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(window->floatingButton()->isVisible(), 3000);
    // Parked just outside the window, with its left side on the right edge at x = 960.
    QCOMPARE(window->toolbar()->pos(), QPoint(960, 87));
}

void TestPreviewWindow::resizeRecentres()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QPushButton *button = window->floatingButton();
    // Moved off centre first, as after a drag by the user, so that the resize really has to put it
    // back.
    button->move(button->x(), 30);
    // Odd numbers show the rounding: half of 701 is taken as 350, so the button lands at y = 301,
    // and the toolbar at (701 - 365) / 2 = 168.
    window->resize(1201, 701);
    QTRY_COMPARE_WITH_TIMEOUT(button->pos(), QPoint(1201 - 45, 350 - 49), 3000);
    QVERIFY(button->isVisible());
    QVERIFY(window->toolbar()->isHidden());
    // A resize puts the hidden toolbar at its open position, x = 1126, and not outside the edge.
    // The click below must still bring it up there.
    QCOMPARE(window->toolbar()->pos(), QPoint(1201 - 75, (701 - 365) / 2));
    QTest::mouseClick(window->floatingButton(), Qt::LeftButton);
    QVERIFY(window->toolbar()->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(window->toolbar()->pos(), QPoint(1201 - 75, (701 - 365) / 2), 3000);
}

void TestPreviewWindow::receiverScreenShown()
{
    window->startPreview(peer.address());
    window->showNormal();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(window->isPreviewing());
    // Starting the preview takes the main window away; closeShowsTheMainWindowAndReuses() checks
    // that it comes back.
    QVERIFY(mainWindow->isHidden());
    QLabel *label = window->form()->lbPreview;
    // By value, because a label without a picture then gives a null pixmap that can be asked
    // safely, with no pointer to check.
    QTRY_VERIFY_WITH_TIMEOUT(!label->pixmap(Qt::ReturnByValue).isNull(), 10000);
    const QPoint centre = window->mapToGlobal(QPoint(480, 270));
    // Read from the display and not from the label, so this covers everything up to what the user
    // sees. 480, 270 is the middle of the window of 960 x 540.
    QTRY_COMPARE_WITH_TIMEOUT(screenPixel(centre), QRgb(qRgb(0xc8, 0x1e, 0x32)), 5000);
    // The image came in fragments of 40 bytes: several per answer.
    const QJsonArray answers = peer.waitForRecords("screen", "answer", 1, 1000);
    QVERIFY(answers.last().toObject().value("data").toObject().value("fragments").toInt() >= 3);

    // Data that is no JPEG or PNG is dropped; the last good image stays.
    QImage other(64, 36, QImage::Format_RGB32);
    other.fill(Qt::blue);
    // A BMP is a complete picture that Qt could read, and it is blue, so the screen would change
    // colour if the format were let through.
    peer.set("screen", "image_hex", QString::fromLatin1(encoded(other, "bmp").toHex()));
    // This counts records of all kinds, requests included. Waiting for that many answers and six
    // more therefore leaves at least six that carried the BMP, less any already under way.
    const int seen = peer.records("screen").size();
    peer.waitForRecords("screen", "answer", seen + 6, 5000);
    QTest::qWait(300);
    QCOMPARE(screenPixel(centre), QRgb(qRgb(0xc8, 0x1e, 0x32)));

    window->stopPreview();
    QVERIFY(!window->isPreviewing());
    QCOMPARE(label->text(), QStringLiteral("Loading..."));
    // Stopping takes the last picture away as well, so an old screen is not shown when the preview
    // starts again.
    QVERIFY(label->pixmap(Qt::ReturnByValue).isNull());
}

void TestPreviewWindow::floodOfLargePicturesKeepsTheWindowAnswering()
{
    window->startPreview(peer.address());
    window->showNormal();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QLabel *label = window->form()->lbPreview;
    QTRY_VERIFY_WITH_TIMEOUT(!label->pixmap(Qt::ReturnByValue).isNull(), 10000);

    // The largest picture accepted, sent unasked about a hundred times a second.
    QImage large(8192, 4608, QImage::Format_RGB32);
    large.fill(0xff2080c0);
    // Encoded once and kept, because its size is how the counter below recognises the large
    // pictures.
    const QByteArray jpeg = encoded(large, "jpg");
    // Gives back 144 MiB (8192 x 4608 at four bytes a pixel) before the baseline is taken, so the
    // test's own picture does not hide what the window uses.
    large = QImage();
    // Atomic because the direct connection runs the lambda on the thread that emits the signal,
    // while the test reads the number on its own.
    std::atomic<int> delivered{0};
    // The connection ends with this object. It is declared after the number it counts into and so
    // is destroyed before it.
    QObject counter;
    connect(
        window->screenFetcher(), &ImageLoader::imageLoadSuccess, &counter,
        [&delivered, size = jpeg.size()](const QByteArray &image) {
            if (image.size() == size)
                ++delivered;
        },
        Qt::DirectConnection);
    // Larger fragments, so one picture does not fall into tens of thousands of pieces.
    peer.set("screen", "fragment_size", 60000);
    peer.set("screen", "image_hex", QString::fromLatin1(jpeg.toHex()));
    // The peak has to be reset before the baseline is read: the growth is the highest use from
    // here on less what was in use here.
    QVERIFY(procmemory::resetPeak());
    const qint64 before = procmemory::mib("VmRSS:");
    LatencyProbe probe;
    // A sanitized build beside other work takes in the flood more slowly: the flood and
    // the wait for its first forty pictures last longer there.
    QVERIFY(peer.call("screen", "flood", QJsonObject{{"rate", 100}, {"seconds", 60 * kSlowdown}}).toBool());
    probe.start();
    // No call to the receiver meanwhile: the test's own waits must not count as the window's.
    QTRY_VERIFY_WITH_TIMEOUT(delivered.load() >= 40, 50000 * kSlowdown);
    // Read before the flood is stopped and before the call to the receiver, which blocks the
    // test's thread and would count as a stop of the window.
    const qint64 gap = probe.worstGap();
    const qint64 wallGap = probe.worstWallGap();
    const qint64 grown = procmemory::mib("VmHWM:") - before;
    peer.call("screen", "flood_stop");

    // Once the receiver calms down, its newest picture is the one shown.
    peer.set("screen", "fragment_size", 40);
    peer.set("screen", "image_hex", QString::fromLatin1(solidPng(0xff00ff00).toHex()));
    // The wait allows for flooded pictures that are still being worked off. A backlog that kept
    // growing would not be through in ten seconds.
    QTRY_COMPARE_WITH_TIMEOUT(label->pixmap(Qt::ReturnByValue).toImage().pixel(5, 5), QRgb(0xff00ff00), 10000);
    qInfo("%d large pictures delivered; longest stop of the window %lld ms (%lld ms by the clock); memory grown by "
          "%lld MiB",
          delivered.load(), gap, wallGap, grown);
    QVERIFY2(gap <= 100 * kSlowdown, qPrintable(QString::number(gap)));
    QVERIFY2(wallGap <= 300 * kSlowdown, qPrintable(QString::number(wallGap)));
    // 100 MiB is less than a single one of these pictures decoded in full, which would take 144
    // MiB. Neither a full-size decode nor a queue of them fits under it.
    QVERIFY2(grown <= 100 + kHeldBackMiB, qPrintable(QString::number(grown)));
}

void TestPreviewWindow::restartAtOnceWaitsForTheOldFetcher()
{
    // A fast double click on the board and mirror buttons stops the fetcher and starts
    // another while the first is still ending: they must not share the reassembly.
    // Never destroyed: a worker may still be reading it when the test ends.
    static HoldingClock clock(platform::clock());
    platform::ScopedBackend<platform::Clock> useClock(&clock);
    // A failed check returns from the test at once. This lets the held thread go even then, and
    // being declared last it runs first, before the clock is put back and before cleanup()
    // destroys the window.
    struct Release
    {
        HoldingClock &clock;
        ~Release() { clock.release(); }
    } releaseAtTheEnd{clock};
    window->setBoardMode(true);
    window->startPreview(peer.address());
    window->showNormal();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QLabel *label = window->form()->lbPreview;
    QTRY_VERIFY_WITH_TIMEOUT(!label->pixmap(Qt::ReturnByValue).isNull(), 10000);
    const QSet<int> firstPorts = requestPorts(peer);
    // One fetcher uses one source port, so a second port later on means that a second fetcher has
    // begun to ask.
    QCOMPARE(firstPorts.size(), 1);

    // The thread is taken from the fetcher that runs now; after the clicks below the window has a
    // new one.
    clock.hold(window->screenFetcher()->thread());
    QVERIFY(clock.waitUntilHolding(10000));
    // The two clicks follow each other without the event loop running in between, so the second
    // start comes while the first fetcher is certainly still held.
    window->toolbar()->findChild<QPushButton *>("btnBoardPage")->click();
    window->toolbar()->findChild<QPushButton *>("btnMirror")->click();
    QVERIFY(window->isPreviewing());

    // While the first one has not ended, the second asks for nothing and shows nothing.
    QElapsedTimer waited;
    waited.start();
    // Watches for two seconds and stops early if another port turns up, so a failure shows at
    // once.
    while (waited.elapsed() < 2000 && requestPorts(peer) == firstPorts)
        QTest::qWait(50);
    QCOMPARE(requestPorts(peer), firstPorts);
    QVERIFY(label->pixmap(Qt::ReturnByValue).isNull());

    // Once it has, the second carries on.
    clock.release();
    // The window itself has to notice the end of the old fetcher and go on; nothing is clicked
    // again.
    QTRY_VERIFY_WITH_TIMEOUT(!label->pixmap(Qt::ReturnByValue).isNull(), 10000);
    QCOMPARE(requestPorts(peer).size(), 2);
}

void TestPreviewWindow::inputReachesTheReceiver()
{
    window->startPreview(peer.address());
    window->showNormal();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Input sent before the connection stands might not arrive, so the receiver must have seen it
    // first.
    QTRY_COMPARE_WITH_TIMEOUT(peer.waitForRecords("keepalive", "connect", 1, 5000).size(), 1, 5000);

    // Positions are scaled from the window to 1280 x 720. The window is 960 x 540, so each number
    // grows by a third: 480, 270 becomes 640, 360 and 240, 135 becomes 320, 180.
    QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(480, 270));
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, QPoint(240, 135));
    window->toolbar()->findChild<QPushButton *>("btnBack")->click();
    window->toolbar()->findChild<QPushButton *>("btnHome")->click();
    // The first number of a touch message is 0 for down and 1 for up. The Back button sends key 4
    // and the Home button key 3, which are not the toolbar's own menu ids 1 and 2.
    QList<QByteArray> expected{"MIRRORTOUCHEVENT\r\n0\r\n{640,360}\r\n", "MIRRORTOUCHEVENT\r\n1\r\n{320,180}\r\n",
                               "KEYEVENT\r\n4\r\n", "KEYEVENT\r\n3\r\n"};
    QTRY_COMPARE_WITH_TIMEOUT(events(peer), expected, 5000);

    // A touch: sent as touch, and the mouse is not forwarded for 1000 ms after the last touch event.
    touch(window.get(), QEvent::TouchBegin, Qt::TouchPointPressed, {96, 54});
    touch(window.get(), QEvent::TouchEnd, Qt::TouchPointReleased, {96, 54});
    QElapsedTimer sinceTouch;
    sinceTouch.start();
    // Systems often send mouse events along with a touch. These two must vanish, or the receiver
    // would get each tap twice; the comparison below would show them as extra entries.
    QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(96, 54));
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, QPoint(96, 54));
    // A touch is marked by the equals sign before the brace. 96, 54 scales to 128, 72.
    expected << "MIRRORTOUCHEVENT\r\n0\r\n={128,72}\r\n" << "MIRRORTOUCHEVENT\r\n1\r\n={128,72}\r\n";
    QTRY_COMPARE_WITH_TIMEOUT(events(peer), expected, 5000);
    // Makes sure the mouse events really fell within the 1000 ms; on a very slow machine they
    // might otherwise have been let through for good reason.
    QVERIFY(sinceTouch.elapsed() < 900 || QTest::currentTestFailed());
    // Waits only for what is left of 1100 ms since the touch, counting the time the checks above
    // have used.
    QTest::qWait(1100 - int(sinceTouch.elapsed()) > 0 ? 1100 - int(sinceTouch.elapsed()) : 0);
    // Past the pause the mouse counts again: 3 * 1280 / 960 is 4 in both directions.
    QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(3, 3));
    expected << "MIRRORTOUCHEVENT\r\n0\r\n{4,4}\r\n";
    QTRY_COMPARE_WITH_TIMEOUT(events(peer), expected, 5000);
}

void TestPreviewWindow::toolbarModeFollowsTheReceiver_data()
{
    QTest::addColumn<bool>("board");
    QTest::newRow("Windows receiver: board pages button") << true;
    QTest::newRow("other receiver: neither button") << false;
}

void TestPreviewWindow::toolbarModeFollowsTheReceiver()
{
    QFETCH(bool, board);
    // Set before the start, because the toolbar takes its buttons from this when the preview
    // begins.
    window->setBoardMode(board);
    window->startPreview(peer.address());
    QCOMPARE(!window->toolbar()->findChild<QPushButton *>("btnBoardPage")->isHidden(), board);
    QVERIFY(window->toolbar()->findChild<QPushButton *>("btnMirror")->isHidden());
}

void TestPreviewWindow::openBoard(const QJsonArray &pages)
{
    // The receiver has to know the pages before the click, which asks for the list straight away.
    // Tests that need special URLs or delays set those before they call this. A failed check in
    // here leaves only this function and not the test.
    peer.set("pages", "pages", pages);
    window->setBoardMode(true);
    window->startPreview(peer.address());
    window->showNormal();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->toolbar()->findChild<QPushButton *>("btnBoardPage")->click();
}

void TestPreviewWindow::boardPagesGrid()
{
    openBoard({page("p1.png", solidPng(0xff0000ff)), page("p2.png", solidPng(0xff00ff00)),
               page("p3.png", solidPng(0xffff0000))});
    auto *ui = window->form();
    // The view changes with the click and does not wait for the list. The preview and its input
    // connection have ended by then too.
    QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_board);
    QVERIFY(!window->isPreviewing());
    QVERIFY(window->inputSender() == nullptr);
    QVERIFY(!window->toolbar()->findChild<QPushButton *>("btnMirror")->isHidden());
    QVERIFY(window->toolbar()->findChild<QPushButton *>("btnBoardPage")->isHidden());

    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), 3, 8000);
    QVERIFY(ui->lbLoadPages->isHidden());
    // As row and column: the grid has two columns and fills row by row, so page i sits at row i /
    // 2 and column i % 2.
    const QList<QPoint> cells{{0, 0}, {0, 1}, {1, 0}};
    for (int i = 0; i < 3; ++i) {
        desktop_preview_image_item *item = window->pageItems().at(i);
        int row, column, rowSpan, columnSpan;
        ui->pageGridLayout->getItemPosition(ui->pageGridLayout->indexOf(item), &row, &column, &rowSpan, &columnSpan);
        QCOMPARE(QPoint(row, column), cells.at(i));
        QCOMPARE(item->url(), pageUrl(QStringLiteral("p%1.png").arg(i + 1)));
        QTRY_VERIFY_WITH_TIMEOUT(!item->pixmap().isNull(), 8000);
    }
    // Each page has its own colour, so this also shows that the third picture went to the third
    // thumbnail, in whatever order they arrived.
    QCOMPARE(window->pageItems().at(2)->pixmap().toImage().pixel(5, 5), QRgb(0xffff0000));

    // No preview: touch, mouse and the Back and Home keys send nothing.
    touch(window.get(), QEvent::TouchBegin, Qt::TouchPointPressed, {96, 54});
    QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(10, 10));
    window->onMenuClicked(1);
    window->onMenuClicked(2);
    QTest::qWait(300);
    // The wait before this gives a message sent by mistake the time to arrive; an immediate check
    // would find nothing in either case.
    QCOMPARE(events(peer).size(), 0);

    // The mirror button goes back to the live screen.
    window->toolbar()->findChild<QPushButton *>("btnMirror")->click();
    QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_preview);
    QVERIFY(window->isPreviewing());
    QVERIFY(!window->toolbar()->findChild<QPushButton *>("btnBoardPage")->isHidden());
}

// A receiver's board pages cost what the grid shows, not what the receiver sends:
// so many pages are listed, so many load at once, a thumbnail keeps its picture at
// the size it shows it, and saving still writes each page whole at its own size.
void TestPreviewWindow::boardPagesAreBounded()
{
    // The receiver notes with each request how many it was serving at that moment. The request for
    // the list is left out by its path, so the result is the number of page requests and the
    // highest overlap.
    auto pageGetsInFlight = [this] {
        int most = 0, gets = 0;
        for (const QJsonValue &v : peer.records(QStringLiteral("pages"))) {
            const QJsonObject data = v.toObject().value("data").toObject();
            if (data.value("path").toString().startsWith("/board/")) {
                ++gets;
                most = qMax(most, data.value("in_flight").toInt());
            }
        }
        return std::make_pair(gets, most);
    };
    auto allLoaded = [this] {
        for (desktop_preview_image_item *item : window->pageItems())
            if (item->pixmap().isNull())
                return false;
        return true;
    };

    // 2,000 small pages, each a little slow to come.
    peer.set("pages", "page_delay_ms", 40);
    // One entry stands for many pages: the receiver puts the running number in place of {n},
    // starting at 0.
    openBoard({QJsonObject{{"name", "s{n}.png"}, {"hex", QString::fromLatin1(solidPng(0xff336699).toHex())},
                           {"count", 2000}}});
    // The list is cut at kMaxPages, and so is the number of requests: the pages beyond it are not
    // fetched either.
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), int(desktop_preview_tv_and_board::kMaxPages), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(allLoaded(), 60000);
    const auto [smallGets, mostAtOnce] = pageGetsInFlight();
    qInfo("%d small pages fetched, at most %d at once", smallGets, mostAtOnce);
    // Exact, so no page was fetched twice. The thumbnails do not change size here, and nothing
    // else may cause a reload.
    QCOMPARE(smallGets, int(desktop_preview_tv_and_board::kMaxPages));
    QVERIFY2(mostAtOnce <= desktop_preview_tv_and_board::kMaxPageLoads, qPrintable(QString::number(mostAtOnce)));
    peer.set("pages", "page_delay_ms", 0);

    // The idle figure: the board open, no pages.
    peer.set("pages", "pages", QJsonArray());
    window->form()->btnRefresh->click();
    // An empty list puts the message up, which shows that the old thumbnails are gone before the
    // memory is measured.
    QTRY_COMPARE_WITH_TIMEOUT(window->form()->lbLoadPages->text(), QStringLiteral("Please open telvano board!"), 8000);
    QImage large(8192, 4608, QImage::Format_RGB32);
    {
        QPainter painter(&large);
        QLinearGradient gradient(0, 0, large.width(), large.height());
        gradient.setColorAt(0, QColor(0xff, 0x20, 0x40));
        gradient.setColorAt(1, QColor(0x20, 0x80, 0xff));
        painter.fillRect(large.rect(), gradient);
    }
    const QByteArray jpeg = encoded(large, "jpg");
    // The uncompressed picture takes 144 MiB and must be gone before the idle figure is read.
    large = QImage();
    QTest::qWait(200);
    QVERIFY(procmemory::resetPeak());
    const qint64 idle = procmemory::mib("VmRSS:");

    // 20 pages of the largest size accepted, all shown, then two of them saved.
    peer.set("pages", "pages",
             QJsonArray{QJsonObject{{"name", "b{n}.jpg"}, {"hex", QString::fromLatin1(jpeg.toHex())}, {"count", 20}}});
    window->form()->btnRefresh->click();
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), 20, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(allLoaded(), 60000);
    // Twenty such pages decoded in full would hold 2880 MiB together. The limit of 300 leaves room
    // for one full decode at a time plus the small pictures that are kept.
    const qint64 shown = procmemory::mib("VmHWM:") - idle;
    qInfo("idle %lld MiB; 20 pages of 8192 x 4608 shown: peak %lld MiB above idle", idle, shown);
    // A sanitized build pads and holds back what it allocates.
    const qint64 bound = kSanitized ? 450 : 300;
    QVERIFY2(shown < bound, qPrintable(QString::number(shown)));
    // Decoded for the size it had then: the grid may have narrowed it a little since.
    for (desktop_preview_image_item *item : window->pageItems()) {
        // A picture may be up to a quarter larger than its thumbnail in each direction. A bound on
        // the difference and not equality, since a small change of the grid does not cause a
        // reload.
        const QSize kept = item->pixmap().size();
        QVERIFY2(kept.width() <= item->width() * 5 / 4 && kept.height() <= item->height() * 5 / 4,
                 qPrintable(QStringLiteral("%1x%2 kept for %3x%4")
                                .arg(kept.width()).arg(kept.height()).arg(item->width()).arg(item->height())));
    }
    QVERIFY(pageGetsInFlight().second <= desktop_preview_tv_and_board::kMaxPageLoads);

    // Saving sleeps between pages. With the fake clock that passes at once, so the test does not
    // sit through it.
    platform::FakeClock clock(1000);
    platform::ScopedBackend<platform::Clock> useClock(&clock);
    process.result = true;
    // The first press shows the boxes, the clicks tick two pages, and the second press saves them.
    // Other saving tests follow the same steps.
    window->form()->btnDownload->click();
    window->pageItems().first()->click();
    window->pageItems().last()->click();
    window->form()->btnDownload->click();
    const QDir folder(window->lastSaveFolder());
    QCOMPARE(folder.entryList(QDir::Files), (QStringList{"b0.jpg", "b19.jpg"}));
    for (const QString &name : folder.entryList(QDir::Files)) {
        QFile file(folder.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The thumbnails keep only small pictures, so a file of full size shows that saving does
        // not write what is on the screen.
        QCOMPARE(QImage::fromData(bytes).size(), QSize(8192, 4608));
        const QList<int> q = jpegQuantisation(bytes);
        // Quality 100 gives nothing but ones in the tables. The list must also not be empty, or a
        // file without tables would pass.
        QVERIFY(!q.isEmpty() && q.count(1) == q.size());
    }
    // The peak was last reset before the pages were shown, so this figure covers both showing and
    // saving.
    const qint64 peak = procmemory::mib("VmHWM:") - idle;
    qInfo("after saving two of them: peak %lld MiB above idle", peak);
    QVERIFY2(peak < bound, qPrintable(QString::number(peak)));
}

// PNG pages as large as accepted: each is decoded away from the window, one at a
// time, and only when what it decodes to fits the bound in bytes (16 bits a sample
// take twice the bytes of 8), so the window answers and memory stays bounded.
void TestPreviewWindow::largePngPagesKeepTheWindowAnswering_data()
{
    QTest::addColumn<int>("bitDepth");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("shown");
    // 8192 x 4608 pixels of eight bytes are 288 MiB, twice what a decode may take. The same page
    // at 8 bits comes to 144 MiB and fits.
    QTest::newRow("16 bits a sample: beyond the bound") << 16 << 20 << false;
    QTest::newRow("8 bits a sample: decoded") << 8 << 6 << true;
}

void TestPreviewWindow::largePngPagesKeepTheWindowAnswering()
{
    QFETCH(int, bitDepth);
    QFETCH(int, count);
    QFETCH(bool, shown);
    // An empty board first, so that the idle figure includes the open board but no page.
    openBoard({});
    QTRY_COMPARE_WITH_TIMEOUT(window->form()->lbLoadPages->text(), QStringLiteral("Please open telvano board!"), 8000);
    // Kept compressed for the whole test: the rows are almost all alike, so the test itself adds
    // little to the memory it measures.
    const QByteArray png = rgbaPng(8192, 4608, bitDepth);
    peer.set("pages", "pages",
             QJsonArray{QJsonObject{{"name", "b{n}.png"}, {"hex", QString::fromLatin1(png.toHex())}, {"count", count}}});
    QTest::qWait(200);
    QVERIFY(procmemory::resetPeak());
    const qint64 idle = procmemory::mib("VmRSS:");

    LatencyProbe probe;
    probe.start();
    window->form()->btnRefresh->click();
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), count, 10000);
    // Loading and decoding both have to be over. The third condition matters at the start: before
    // the first request goes out, nothing is running or pending either, and the test would end
    // before it began.
    auto ended = [this] {
        return window->runningPageLoads() == 0 && window->pageDecoder()->pending() == 0 &&
               pageGets(peer).filter(QStringLiteral("/board/")).size() >= window->pageItems().size();
    };
    QTRY_VERIFY_WITH_TIMEOUT(ended(), 120000);
    const qint64 gap = probe.worstGap();
    const qint64 wallGap = probe.worstWallGap();
    const qint64 peak = procmemory::mib("VmHWM:") - idle;
    qInfo("%d pages of 8192 x 4608 at %d bits a sample (%lld KB each): longest stop of the window %lld ms "
          "(%lld ms by the clock), peak %lld MiB above idle",
          count, bitDepth, qint64(png.size() / 1024), gap, wallGap, peak);
    // All pages alike: a page beyond the bound stays without a picture, however long the list is.
    for (desktop_preview_image_item *item : window->pageItems())
        QCOMPARE(!item->pixmap().isNull(), shown);
    QVERIFY2(gap <= 100 * kSlowdown, qPrintable(QString::number(gap)));
    QVERIFY2(wallGap <= 300 * kSlowdown, qPrintable(QString::number(wallGap)));
    // A sanitized build pads and holds back what it allocates.
    const qint64 bound = kSanitized ? 450 : 300;
    // Six pages decoded side by side would need 864 MiB, so the limit holds only if they go one
    // after another.
    QVERIFY2(peak < bound, qPrintable(QString::number(peak)));
}

// The program's end (the main window shuts the preview down on its way out) does not
// wait for a page to finish decoding.
void TestPreviewWindow::shutdownEndsADecodeUnderWay()
{
    // As many bytes as a decode may take, at 16 bits a sample: Qt decodes it whole.
    openBoard({page("big.png", rgbaPng(4096, 4608, 16))});
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), 1, 8000);
    // The page now being decoded still counts as pending, so 1 means that the decode is waiting or
    // running.
    QTRY_VERIFY_WITH_TIMEOUT(window->pageDecoder()->pending() == 1, 10000);
    QTest::qWait(50); // well into the decode, which takes seconds
    // Asked again after the pause: if the decode were already done, the shutdown below would have
    // nothing to cut short.
    QVERIFY(window->pageDecoder()->pending() == 1);
    QElapsedTimer clock;
    clock.start();
    window->shutdown();
    const qint64 took = clock.elapsed();
    qInfo("shut down %lld ms after it was asked, mid-decode", took);
    // Decoding the page to the end would take longer than this, so staying below it means the
    // shutdown did not wait for it.
    QVERIFY2(took <= 1000 * kSlowdown, qPrintable(QString::number(took)));
    QCOMPARE(window->pageDecoder()->pending(), 0);
    // The result of the cut-off decode is dropped and does not reach the thumbnail afterwards.
    QVERIFY(window->pageItems().first()->pixmap().isNull());
}

// Pages that fail, whichever way, give their loading slot to the next: the pages
// after them in a grid of more than kMaxPageLoads still load.
void TestPreviewWindow::failedPageLoadsFreeTheirSlots_data()
{
    QTest::addColumn<QByteArray>("failing"); // empty: the receiver has no such page (404)
    QTest::newRow("not found") << QByteArray();
    QTest::newRow("not a picture") << QByteArray("<html>no page</html>");
    // A valid PNG that is fetched in full and then refused because it would need 288 MiB, so here
    // the slot comes free only after the download has succeeded.
    QTest::newRow("decodes beyond the bound") << rgbaPng(8192, 4608, 16);
}

void TestPreviewWindow::failedPageLoadsFreeTheirSlots()
{
    QFETCH(QByteArray, failing);
    // One more than there are slots. If failed pages kept theirs, all slots would be taken before
    // the good page had its turn, and it would never load.
    const int failures = desktop_preview_tv_and_board::kMaxPageLoads + 1;
    QJsonArray urls, pages;
    for (int i = 0; i < failures; ++i) {
        const QString name = QStringLiteral("bad%1.png").arg(i);
        // The list of URLs is given separately from the pages, so it can name pages the receiver
        // does not have; with an empty "failing" these answer 404.
        urls.append(pageUrl(name));
        if (!failing.isEmpty())
            pages.append(page(name, failing));
    }
    urls.append(pageUrl("good.png"));
    pages.append(page("good.png", solidPng(0xff00ff00)));
    peer.set("pages", "urls", urls);
    openBoard(pages);
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), failures + 1, 8000);
    desktop_preview_image_item *good = window->pageItems().last();
    QTRY_VERIFY_WITH_TIMEOUT(!good->pixmap().isNull(), 20000);
    // The count has to go back to zero. A slot given back twice or not at all would leave it at
    // another value.
    QTRY_COMPARE_WITH_TIMEOUT(window->runningPageLoads(), 0, 10000);
    for (int i = 0; i < failures; ++i)
        QVERIFY(window->pageItems().at(i)->pixmap().isNull());
}

// A thumbnail that grows again while its reload runs loads once more, in the same
// slot (with fewer pages than slots, each reload starts at once, replacing the one
// under way): however often that happens, the slots all come free.
void TestPreviewWindow::reloadsHoldOneSlotEach()
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(0xff208040);
    const QByteArray jpeg = encoded(image, "jpg");
    // Three pages are fewer than the slots, so a reload never has to queue and always meets the
    // load it replaces.
    openBoard({QJsonObject{{"name", "p{n}.jpg"}, {"hex", QString::fromLatin1(jpeg.toHex())}, {"count", 3}}});
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), 3, 8000);
    auto allLoaded = [this] {
        for (desktop_preview_image_item *item : window->pageItems())
            if (item->pixmap().isNull())
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allLoaded(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(window->runningPageLoads(), 0, 10000);

    // Slow pages, and the window grown step by step while they come again.
    peer.set("pages", "page_delay_ms", 400);
    // Includes the request for the list, which does not matter, as only the increase is looked at.
    const int getsBefore = pageGets(peer).size();
    // Ten steps of 120 ms against answers that take 400 ms: a thumbnail has grown again several
    // times before its reload is done.
    for (int width = 1000; width <= 1900; width += 100) {
        window->resize(width, width * 9 / 16);
        QTest::qWait(120);
    }
    // With three pages, more than three new requests mean that at least one of them was loaded
    // again more than once, which is the case this test is about.
    QTRY_VERIFY_WITH_TIMEOUT(pageGets(peer).size() > getsBefore + 3, 20000);
    peer.set("pages", "page_delay_ms", 0);
    // First the loads and then the decodes: a finished download hands its data to the decoder, so
    // the other order could miss one.
    QTRY_COMPARE_WITH_TIMEOUT(window->runningPageLoads(), 0, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(window->pageDecoder()->pending() == 0, 10000);
    // Each thumbnail ends with a picture for the size it has now.
    for (desktop_preview_image_item *item : window->pageItems())
        QTRY_VERIFY_WITH_TIMEOUT(item->pixmap().width() * 5 >= item->width() * 4, 10000);
}

// A thumbnail that grows past what it keeps loads its page again at its new size;
// an opened page is fetched again for the window's size, not blown up from its thumbnail.
void TestPreviewWindow::pagesShownAtTheirSize()
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(0xff208040);
    openBoard({page("big.jpg", encoded(image, "jpg"))});
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), 1, 8000);
    desktop_preview_image_item *item = window->pageItems().first();
    QTRY_VERIFY_WITH_TIMEOUT(!item->pixmap().isNull(), 8000);
    // Counts by the full path, so neither the list nor another page gets in.
    auto gets = [this] { return pageGets(peer).count(QStringLiteral("/board/big.jpg")); };
    // The page is larger than its thumbnail, so the picture is scaled down to exactly the
    // thumbnail's size.
    QTRY_VERIFY_WITH_TIMEOUT(item->pixmap().size() == item->size(), 8000);
    const QSize small = item->size();

    window->resize(1600, 900);
    // A quarter more is the point past which a thumbnail loads its page again. The test waits for
    // the layout to get there before it looks for the new picture.
    QTRY_VERIFY_WITH_TIMEOUT(item->width() > small.width() * 5 / 4, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(item->pixmap().size(), item->size(), 8000);

    const int before = gets();
    item->click();
    auto *ui = window->form();
    // One request for the opened page and no more. The page view then fills the window at its own
    // size of 1600 x 900.
    QTRY_COMPARE_WITH_TIMEOUT(gets(), before + 1, 8000);
    QCOMPARE(ui->page_image->palette().brush(QPalette::Window).texture().size(), window->size());
}

void TestPreviewWindow::pageListProblems_data()
{
    // A status of 0 means the list body is served as given; any other value makes the receiver
    // answer the request for the list with it.
    QTest::addColumn<QString>("listBody");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("shown");
    const QString failed = QStringLiteral("Load failed!");
    QTest::newRow("not JSON") << "board_pages" << 0 << failed;
    QTest::newRow("not an object") << "[1, 2]" << 0 << failed;
    QTest::newRow("no board_pages") << R"({"board_page_count": 2})" << 0 << failed;
    QTest::newRow("board_pages not an array") << R"({"board_pages": {"a": 1}})" << 0 << failed;
    QTest::newRow("HTTP 500") << "" << 500 << failed;
    // A valid list without pages is not a failure. The user gets a different message, since the
    // board just has to be opened.
    QTest::newRow("no pages") << R"({"board_pages": [], "board_page_count": 0})" << 0
                              << QStringLiteral("Please open telvano board!");
    // Each entry fails for its own reason: a local file, a scheme other than HTTP, another host, a
    // number in place of text, and no URL at all. As none is left, the whole list counts as
    // failed.
    QTest::newRow("only URLs elsewhere")
        << R"({"board_pages": [{"board_page_url": "file:///etc/passwd"},
                               {"board_page_url": "ftp://RECEIVER/x.png"},
                               {"board_page_url": "http://SENDER:8000/board/p.png"},
                               {"board_page_url": 7}, {}]})"
        << 0 << failed;
}

void TestPreviewWindow::pageListProblems()
{
    QFETCH(QString, listBody);
    QFETCH(int, status);
    QFETCH(QString, shown);
    // The addresses are known only at run time, so the rows hold words that are replaced here.
    listBody.replace(QLatin1String("RECEIVER"), peer.address()).replace(QLatin1String("SENDER"), testenv::senderIp());
    if (status)
        peer.set("pages", "status", QJsonObject{{"/getPages", status}});
    else
        peer.set("pages", "list_body", listBody);
    openBoard({});
    QTRY_COMPARE_WITH_TIMEOUT(window->form()->lbLoadPages->text(), shown, 8000);
    QVERIFY(window->form()->lbLoadPages->isVisible());
    QCOMPARE(window->pageItems().size(), 0);
    // One request in all: none of the refused URLs was fetched, and the list was not asked for
    // again.
    QCOMPARE(pageGets(peer), QStringList{"/getPages"});
}

void TestPreviewWindow::refreshRebuildsTheGrid()
{
    // Pages from the receiver and from elsewhere: only the receiver's are shown and fetched.
    peer.set("pages", "urls",
             QJsonArray{pageUrl("a.png"), QStringLiteral("http://%1:8000/board/b.png").arg(testenv::senderIp()),
                        pageUrl("c.png")});
    openBoard({page("a.png", solidPng(0xff0000ff)), page("c.png", solidPng(0xff00ff00))});
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), 2, 8000);
    // The page from elsewhere drops out, and the others keep the receiver's order.
    QCOMPARE(window->pageUrls(), (QStringList{pageUrl("a.png"), pageUrl("c.png")}));
    // Turns null by itself when the thumbnail is deleted, so the test can check that without
    // touching freed memory.
    QPointer<desktop_preview_image_item> old = window->pageItems().first();

    // Slows the list down so that the state in between, an empty grid with "Loading...", lasts
    // long enough to be seen.
    peer.set("pages", "delay_ms", QJsonObject{{"/getPages", 1500}});
    QLabel *status = window->form()->lbLoadPages;
    // Three presses while the first answer is still on its way. Only one list may fill the grid,
    // so two thumbnails are expected at the end and not four or six.
    for (int i = 0; i < 3; ++i)
        window->form()->btnRefresh->click();
    QVERIFY(old.isNull());
    QCOMPARE(window->pageItems().size(), 0);
    QVERIFY(status->isVisible());
    QCOMPARE(status->text(), QStringLiteral("Loading..."));
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), 2, 10000);
    // The label is found by name and must be the same object: clearing the grid removes the
    // thumbnails but has to leave the label alone.
    QCOMPARE(window->findChild<QLabel *>("lbLoadPages"), status);
    peer.set("pages", "delay_ms", QJsonObject());
    // Once for the first grid and once for the new one: thumbnails are not carried over, so their
    // pages are fetched again.
    QTRY_VERIFY_WITH_TIMEOUT(pageGets(peer).count("/board/a.png") >= 2, 5000);
    QVERIFY(!pageGets(peer).contains("/board/b.png"));
}

void TestPreviewWindow::pageViewFillsTheWindow()
{
    openBoard({page("p1.png", solidPng(0xff00ff00))});
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), 1, 8000);
    desktop_preview_image_item *item = window->pageItems().first();
    QTRY_VERIFY_WITH_TIMEOUT(!item->pixmap().isNull(), 8000);
    auto *ui = window->form();
    item->click();
    QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_image);
    // The page is painted as the background of its view, so the size of the brush's texture is the
    // size it is shown at. The small picture of 64 x 36 is stretched to the full window here.
    QCOMPARE(ui->page_image->palette().brush(QPalette::Window).texture().size(), QSize(960, 540));
    window->resize(800, 600);
    // The background does not scale by itself, so each resize has to make it anew, even when the
    // proportions change as they do here.
    QTRY_COMPARE_WITH_TIMEOUT(ui->page_image->palette().brush(QPalette::Window).texture().size(), QSize(800, 600),
                              3000);
    QCOMPARE(ui->page_image->palette().brush(QPalette::Window).texture().toImage().pixel(400, 300),
             QRgb(0xff00ff00));
    ui->btnClose->click();
    QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_board);
    // Opening and closing a page leaves the grid as it was, without boxes.
    QVERIFY(!item->isCheckBoxVisible());
}

void TestPreviewWindow::savingTickedPages()
{
    platform::FakeClock clock(1000);
    platform::ScopedBackend<platform::Clock> useClock(&clock);
    process.result = true;
    const QImage pageImage = QImage::fromData(solidPng(0xff3366cc, 80, 60));
    // The third page has a JPEG name but holds PNG data, so both the saved name and the saved
    // content have to be right for a reason other than the page's own format.
    openBoard({page("p1.png", solidPng(0xff3366cc, 80, 60)), page("p2.png", solidPng(0xff3366cc, 80, 60)),
               page("p3.jpg", solidPng(0xff3366cc, 80, 60))});
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), 3, 8000);
    for (desktop_preview_image_item *item : window->pageItems())
        QTRY_VERIFY_WITH_TIMEOUT(!item->pixmap().isNull(), 8000);
    // A copy of the list, used before and after the save to follow the same thumbnails.
    const auto items = window->pageItems();

    window->form()->btnDownload->click();
    for (desktop_preview_image_item *item : items) {
        QVERIFY(item->isCheckBoxVisible());
        QVERIFY(!item->isChecked());
    }
    items.at(0)->click();
    items.at(2)->click();
    // One second of room on each side: the folder name holds whole seconds only, so its time can
    // lie slightly before the press.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    // The fake process lives for the whole run and may have entries from earlier tests, so only
    // the increase is checked.
    const int openedBefore = process.opened().size();
    window->form()->btnDownload->click();
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    const QDir base(desktop_preview_tv_and_board::boardBaseFolder());
    const QStringList folders = base.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(folders.size(), 1);
    QVERIFY(QRegularExpression(QStringLiteral("^TelvanoBoard_\\d{14}$")).match(folders.first()).hasMatch());
    // The prefix "TelvanoBoard_" has 13 characters, so the 14 digits of the time begin at position
    // 13.
    const QDateTime stamp = QDateTime::fromString(folders.first().mid(13), QStringLiteral("yyyyMMddhhmmss"));
    // The milliseconds are taken off the lower limit, since the stamp has none and would otherwise
    // seem too early.
    QVERIFY(stamp >= before.addMSecs(-before.time().msec()) && stamp <= after);
    const QString folder = base.filePath(folders.first());
    // The second page was not ticked and is missing. The first was a PNG and is now called .jpg,
    // to match what is written.
    QCOMPARE(QDir(folder).entryList(QDir::Files), (QStringList{"p1.jpg", "p3.jpg"}));
    for (const QString &name : {QStringLiteral("p1.jpg"), QStringLiteral("p3.jpg")}) {
        QFile file(folder + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.startsWith("\xff\xd8")); // JPEG, whatever the page was
        const QList<int> q = jpegQuantisation(bytes);
        QVERIFY(!q.isEmpty());
        QCOMPARE(q.count(1), q.size()); // quality 100
        QCOMPARE(QImage::fromData(bytes).size(), pageImage.size());
    }
    QCOMPARE(process.opened().size(), openedBefore + 1);
    QCOMPARE(process.opened().last().second, folder);
    QVERIFY(shownMessageBox() == nullptr);
    // A finished save also takes the boxes and ticks away, so the next save starts with nothing
    // chosen.
    for (desktop_preview_image_item *item : items) {
        QVERIFY(!item->isCheckBoxVisible());
        QVERIFY(!item->isChecked());
    }

    // Boxes shown, nothing ticked: the next press only hides them again.
    window->form()->btnDownload->click();
    // The press before this showed the boxes. With nothing ticked, this one must not make an empty
    // folder or open one, as the next two checks confirm.
    window->form()->btnDownload->click();
    QVERIFY(!items.first()->isCheckBoxVisible());
    QCOMPARE(base.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    QCOMPARE(process.opened().size(), openedBefore + 1);
}

namespace {
// Sleeping during the save is where the user gets to press Cancel: after the first page.
class CancellingClock : public platform::FakeClock
{
public:
    // While this is null the class behaves like the plain fake clock. The window is needed to find
    // the progress dialog, which exists only during a save.
    QWidget *window = nullptr;
    int sleeps = 0;
    void sleepMs(uint32_t ms) override
    {
        FakeClock::sleepMs(ms);
        // Only the first sleep cancels. The call is queued, so it does not run in here but when
        // the save next lets events through, like a real click.
        if (++sleeps == 1 && window)
            if (auto *dialog = window->findChild<QProgressDialog *>())
                QMetaObject::invokeMethod(dialog, "cancel", Qt::QueuedConnection);
    }
};
} // namespace

void TestPreviewWindow::savingKeepsEveryPageAndStopsOnCancel()
{
    // Two pages of the same name: neither overwrites the other.
    peer.set("pages", "urls", QJsonArray{pageUrl("p.png"), pageUrl("x/p.png"), pageUrl("q.png")});
    // The first two pages differ in their folder only, so both give the file name p.png. Their
    // colours tell afterwards which one got which name.
    openBoard({page("p.png", solidPng(0xff112233)), page("x/p.png", solidPng(0xff445566)),
               page("q.png", solidPng(0xff778899))});
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), 3, 8000);
    for (desktop_preview_image_item *item : window->pageItems())
        QTRY_VERIFY_WITH_TIMEOUT(!item->pixmap().isNull(), 8000);
    const auto items = window->pageItems();
    {
        // The block ends this clock before the cancelling one takes over, so the two replacements
        // are not mixed up.
        platform::FakeClock clock(1000);
        platform::ScopedBackend<platform::Clock> useClock(&clock);
        window->form()->btnDownload->click();
        items.at(0)->click();
        items.at(1)->click();
        window->form()->btnDownload->click();
    }
    const QString first = window->lastSaveFolder();
    // The second page gets a number, and the first keeps its plain name. The colour check below
    // makes sure that p.jpg is still the first page.
    QCOMPARE(QDir(first).entryList(QDir::Files), (QStringList{"p (1).jpg", "p.jpg"}));
    const QRgb saved = QImage(first + "/p.jpg").pixel(3, 3); // JPEG: within a step or two
    QVERIFY(qAbs(qRed(saved) - 0x11) <= 2 && qAbs(qGreen(saved) - 0x22) <= 2 && qAbs(qBlue(saved) - 0x33) <= 2);

    // Cancelled after the first page: one file, and the (new) folder is still opened.
    CancellingClock clock;
    // Set only now, so the cancelling affects the second save alone.
    clock.window = window.get();
    platform::ScopedBackend<platform::Clock> useClock(&clock);
    window->form()->btnDownload->click();
    for (desktop_preview_image_item *item : items)
        item->click();
    window->form()->btnDownload->click();
    const QString second = window->lastSaveFolder();
    // A save does not reuse an earlier folder, even though both can fall within the same second.
    // Otherwise the count below would include the files of the first save.
    QVERIFY(second != first);
    QCOMPARE(QDir(second).entryList(QDir::Files).size(), 1);
    // Cancelling is no failure: what was saved up to then is shown to the user as usual.
    QCOMPARE(process.opened().last().second, second);
}

void TestPreviewWindow::savingFailuresAreShown()
{
    // The list names a page that the receiver does not have, which gives one thumbnail without a
    // picture beside a good one.
    peer.set("pages", "urls", QJsonArray{pageUrl("gone.png"), pageUrl("p.png")});
    openBoard({page("p.png", solidPng(0xff112233))});
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), 2, 8000);
    QTRY_VERIFY_WITH_TIMEOUT(!window->pageItems().at(1)->pixmap().isNull(), 8000);
    const auto items = window->pageItems();
    platform::FakeClock clock(1000);
    platform::ScopedBackend<platform::Clock> useClock(&clock);

    // A page that never loaded: nothing is written, and the user is told.
    window->form()->btnDownload->click();
    items.at(0)->click();
    window->form()->btnDownload->click();
    // A page without a picture is not written as an empty or broken file.
    QCOMPARE(QDir(window->lastSaveFolder()).entryList(QDir::Files).size(), 0);
    QVERIFY(shownMessageBox() != nullptr);
    // Removed so that the box found further down is certainly a new one.
    delete shownMessageBox();

    // The base folder cannot be made (a file is in the way): told, and nothing is opened.
    const int opened = process.opened().size();
    // The first save has made the base folder, and a file can take its place only when the folder
    // is gone.
    QDir(desktop_preview_tv_and_board::boardBaseFolder()).removeRecursively();
    QFile blocker(desktop_preview_tv_and_board::boardBaseFolder());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    window->form()->btnDownload->click();
    items.at(1)->click();
    window->form()->btnDownload->click();
    QVERIFY(shownMessageBox() != nullptr);
    QCOMPARE(process.opened().size(), opened);
    // The boxes disappear after a failed save too, so the grid does not stay stuck in choosing
    // mode.
    QVERIFY(!items.at(1)->isCheckBoxVisible());
}

void TestPreviewWindow::savedFolderNamedWhenItCannotBeOpened_data()
{
    // The exit codes stand for what xdg-open reports. Any other than 0 must lead to a message that
    // names the folder, since the user would otherwise not know where the pages went.
    QTest::addColumn<int>("exitCode"); // of the desktop's handler; -1: there is none
    QTest::addColumn<bool>("told");
    QTest::newRow("the folder opens") << 0 << false;
    QTest::newRow("no program for folders") << 3 << true;
    QTest::newRow("the handler fails") << 4 << true;
    QTest::newRow("no xdg-open") << -1 << true;
}

void TestPreviewWindow::savedFolderNamedWhenItCannotBeOpened()
{
    QFETCH(int, exitCode);
    QFETCH(bool, told);
    // The real backend, with an xdg-open of the test's making first in PATH.
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    // The script writes its argument here. The file thus proves both that the handler ran and
    // which folder it was given.
    const QString asked = bin.filePath(QStringLiteral("asked"));
    if (exitCode >= 0) {
        QFile script(bin.filePath(QStringLiteral("xdg-open")));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Written aside and moved into place, so that the test never reads it half written.
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1.part' && mv '%1.part' '%1'\nexit %2\n")
                         .arg(asked)
                         .arg(exitCode)
                         .toUtf8());
        script.close();
        // Without the right to execute it, the search through PATH would pass over the script.
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    const QByteArray path = qgetenv("PATH");
    // With a script, the old PATH stays behind it so that the tools it uses are found. Without
    // one, PATH has only an empty folder and a missing one, so an xdg-open installed on the
    // machine cannot be found.
    qputenv("PATH", QFile::encodeName(bin.path()) + (exitCode >= 0 ? ":" + path : QByteArray(":/nonexistent")));
    platform::Registry<platform::Process>::set(nullptr);
    // Puts both back even when a check fails and leaves the test early. Later tests count on the
    // fake process and on programs such as xwd being found.
    struct Restore
    {
        QByteArray path;
        platform::Process *process;
        ~Restore()
        {
            qputenv("PATH", path);
            platform::Registry<platform::Process>::set(process);
        }
    } restore{path, &process};

    openBoard({page("p1.png", solidPng(0xff112233))});
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), 1, 8000);
    QTRY_VERIFY_WITH_TIMEOUT(!window->pageItems().first()->pixmap().isNull(), 8000);
    // Only after the pages have loaded: from here on, the sleeps of the save take no real time.
    platform::FakeClock clock(1000);
    platform::ScopedBackend<platform::Clock> useClock(&clock);
    window->form()->btnDownload->click();
    window->pageItems().first()->click();
    window->form()->btnDownload->click();
    const QString folder = window->lastSaveFolder();
    // The page is saved in each row. Whether the folder can be opened afterwards has no effect on
    // the files.
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{"p1.jpg"});
    if (exitCode >= 0) {
        // The handler runs as a separate program, so its file appears some time after the save is
        // over.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(asked), 10000);
        QFile got(asked);
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(got.readAll()), folder);
    }
    if (told) {
        // The failure is known only when the handler has ended, so the message comes later and
        // needs the wait.
        QTRY_VERIFY_WITH_TIMEOUT(shownMessageBox() != nullptr, 10000);
        QVERIFY(showsText(shownMessageBox(), folder));
    } else {
        QTest::qWait(500); // the handler's end is reported through the event loop
        QVERIFY(shownMessageBox() == nullptr);
    }
}

namespace {
// The grid is rebuilt between two saved pages (a reload while the save lets events through).
class RebuildingClock : public platform::FakeClock
{
public:
    // Given a window, the next sleep rebuilds its grid; null means an ordinary fake clock.
    desktop_preview_tv_and_board *window = nullptr;
    void sleepMs(uint32_t ms) override
    {
        FakeClock::sleepMs(ms);
        // The pointer is cleared before the call, so the grid is rebuilt once only, even if
        // loadPages() were to lead to another sleep.
        if (window)
            std::exchange(window, nullptr)->loadPages();
    }
};
} // namespace

void TestPreviewWindow::gridRebuiltWhileSaving()
{
    openBoard({page("p1.png", solidPng(0xff112233)), page("p2.png", solidPng(0xff112233))});
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), 2, 8000);
    // The pages have loaded in full, so a failed save cannot be put down to missing pictures.
    for (desktop_preview_image_item *item : window->pageItems())
        QTRY_VERIFY_WITH_TIMEOUT(!item->pixmap().isNull(), 8000);
    RebuildingClock clock;
    // The clock does nothing special until a save sleeps, so showing and ticking the boxes below
    // goes as usual.
    clock.window = window.get();
    platform::ScopedBackend<platform::Clock> useClock(&clock);
    window->form()->btnDownload->click();
    for (desktop_preview_image_item *item : window->pageItems())
        item->click();
    window->form()->btnDownload->click();
    // The pages were gone before they could be written: nothing saved, and the user is told.
    QCOMPARE(QDir(window->lastSaveFolder()).entryList(QDir::Files).size(), 0);
    QVERIFY(shownMessageBox() != nullptr);
    // The rebuilt grid fills as normal after the failed save, so the thumbnails that vanished in
    // the middle of it did no lasting harm.
    QTRY_COMPARE_WITH_TIMEOUT(window->pageItems().size(), 2, 8000);
}

void TestPreviewWindow::closeShowsTheMainWindowAndReuses()
{
    window->startPreview(peer.address());
    window->showNormal();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(mainWindow->isHidden());
    QVERIFY(window->close() == false); // the close is refused: the window is kept
    QVERIFY(window->isHidden());
    QVERIFY(!window->isPreviewing());
    QVERIFY(mainWindow->isVisible());
    // Kept to compare with the toolbar after the second start: the window is used again as it is,
    // with the same parts.
    desktop_preview_toolbar *toolbar = window->toolbar();
    window->startPreview(peer.address());
    window->showNormal();
    QVERIFY(window->isPreviewing());
    QCOMPARE(window->toolbar(), toolbar);
    // The second start hides the main window just like the first, though the preview was closed in
    // between.
    QVERIFY(mainWindow->isHidden());
    // This does the same as the user's close: the preview hides and the main window returns.
    window->closePreview();
    QVERIFY(mainWindow->isVisible());
    QVERIFY(window->isHidden());
}

void TestPreviewWindow::shutdownNeverShowsTheMainWindow()
{
    window->startPreview(peer.address());
    window->showNormal();
    QVERIFY(mainWindow->isHidden());
    // After this the main window must not come back. The program is ending, and a window that
    // appeared now would flash up or keep it running.
    window->shutdown();
    QVERIFY(!window->isPreviewing());
    // Both ways of closing bring the main window back in normal use, so both are tried after the
    // shutdown.
    window->close();
    window->closePreview();
    QVERIFY(mainWindow->isHidden());
    // Destroying the preview is one more way it could end, and it has to leave the main window
    // hidden as well.
    window.reset();
    QVERIFY(mainWindow->isHidden());
}

QTEST_MAIN(TestPreviewWindow)
#include "tst_preview_window.moc"
