// The toast: its size, place and fonts from the primary screen's width (run on
// several screens, see CMakeLists.txt), the fades to 0.7 and back as the window
// and the X server see them, and every way it closes: the display time, a
// click, a touch gesture, showing again during a fade-out, hiding at once.
#include "logging/destination.h"
#include "logging/logger.h"
#include "ui/qtoast.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QMutex>
#include <QScreen>
#include <QX11Info>
#include <QtTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

QMutex g_logMutex;
QStringList g_log;
void collect(const QString &line, Logging::Level)
{
    QMutexLocker lock(&g_logMutex);
    g_log << line;
}
// A line was logged whose text (after the level and time) is exactly this.
bool logged(const QString &text)
{
    QMutexLocker lock(&g_logMutex);
    for (const QString &line : g_log)
        if (line.endsWith(QLatin1Char(' ') + text))
            return true;
    return false;
}

// The window's _NET_WM_WINDOW_OPACITY as a fraction, -1 when it is not set.
double xOpacity(QWidget *window)
{
    Display *display = QX11Info::display();
    const Atom property = XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char *data = nullptr;
    double value = -1;
    XSync(display, False);
    if (XGetWindowProperty(display, Window(window->winId()), property, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &rest, &data) == Success &&
        data && count == 1)
        value = double(*reinterpret_cast<unsigned long *>(data) & 0xFFFFFFFFu) / 0xFFFFFFFFu;
    if (data)
        XFree(data);
    return value;
}

bool closeTo(double a, double b) { return qAbs(a - b) < 0.01; }

// Qt's animations step on one shared timer, and an animation that joins it takes its
// first step from that timer's previous tick: on a busy machine, whose ticks come late,
// a fade can end that much early.
const qint64 kAnimationSlackMs = 40;

} // namespace

class TestToast : public QObject
{
    Q_OBJECT

    QTouchDevice *m_touch = nullptr;

    // Waits for the toast to end hidden; returns the time it took, -1 if it did not.
    static qint64 waitHidden(QToast &toast, int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        if (!QTest::qWaitFor([&] { return !toast.isVisible(); }, timeoutMs))
            return -1;
        return timer.elapsed();
    }

private slots:
    void initTestCase()
    {
        m_touch = QTest::createTouchDevice();
        Logging::Logger::instance().setLoggingLevel(Logging::DebugLevel);
        Logging::Logger::instance().addDestination(Logging::MakeFunctorDestination(&collect));
    }

    void placeAndFonts()
    {
        struct Expected
        {
            QSize size;
            QPoint at;
            int messagePixels, titlePixels;
        };
        const QMap<int, Expected> byWidth{
            {1024, {{320, 180}, {352, 294}, 65, 27}},
            {1366, {{341, 191}, {512, 288}, 69, 28}},
            {1920, {{480, 270}, {720, 405}, 97, 40}},
        };
        const int width = QGuiApplication::primaryScreen()->geometry().width();
        if (!byWidth.contains(width))
            QSKIP("no expectations for this screen");
        const Expected expected = byWidth.value(width);

        QToast toast;
        auto *message = toast.findChild<QLabel *>(QStringLiteral("LableMessage"));
        auto *title = toast.findChild<QLabel *>(QStringLiteral("label_title"));
        QVERIFY(message && title);
        for (int shown = 0; shown < 2; ++shown) { // placed by the constructor, and again by each show
            QCOMPARE(toast.size(), expected.size);
            QCOMPARE(toast.pos(), expected.at);
            QCOMPARE(message->font().pixelSize(), expected.messagePixels);
            QCOMPARE(message->font().weight(), 75);
            QCOMPARE(title->font().pixelSize(), expected.titlePixels);
            QCOMPARE(title->font().weight(), 50);
            toast.resize(100, 100);
            toast.move(0, 0);
            toast.showToast(QStringLiteral("1"), 10000);
        }
        QVERIFY(QTest::qWaitForWindowExposed(&toast));
        QCOMPARE(toast.geometry(), QRect(expected.at, expected.size));
    }

    void windowAndTexts()
    {
        QToast toast;
        QCOMPARE(int(toast.windowFlags() & ~Qt::Window), 0x40800);
        QCOMPARE(toast.windowTitle(), QStringLiteral("MovariToast"));
        QVERIFY(toast.testAttribute(Qt::WA_AcceptTouchEvents));
        QVERIFY(!toast.isVisible());
        auto *message = toast.findChild<QLabel *>(QStringLiteral("LableMessage"));
        QCOMPARE(toast.findChild<QLabel *>(QStringLiteral("label_title"))->text(),
                 QStringLiteral("Mirroring Password"));
        // A message from a receiver is shown as it stands, never as markup.
        toast.showToast(QStringLiteral("<b>4711</b>"), 10000);
        QCOMPARE(message->text(), QStringLiteral("<b>4711</b>"));
        QCOMPARE(message->textFormat(), Qt::PlainText);
        toast.showToast(QStringLiteral("0815"), 10000);
        QCOMPARE(message->text(), QStringLiteral("0815"));
        toast.hideToast();
    }

    void logLines()
    {
        QToast toast;
        const QString handle = QString::number(quint64(toast.winId()));
        const QString hex = QString::number(quint64(toast.winId()), 16);
        toast.showToast(QStringLiteral("1"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("Toast Handle ") + handle), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("Toast fade in with title is MovariToast Handle: ") + hex),
                                 5000);
        toast.hideToast();
    }

    // 0 to 0.7 in 350 ms, seen by the widget and on the X window; then the
    // display time, and 0.7 back to 0 in 350 ms before it hides.
    void fadeInAndOut()
    {
        QToast toast;
        QElapsedTimer shown;
        shown.start();
        toast.showToast(QStringLiteral("1"), 600);
        QVERIFY(toast.isVisible());
        QCOMPARE(toast.windowOpacity(), 0.0);
        double last = 0;
        while (!closeTo(toast.windowOpacity(), QToast::kOpacity) && shown.elapsed() < 3000) {
            QTest::qWait(10);
            const double now = toast.windowOpacity();
            QVERIFY2(now >= last - 1e-9, "the fade-in went back");
            QVERIFY2(now <= QToast::kOpacity + 1e-9, "above 0.7");
            last = now;
        }
        const qint64 fadedIn = shown.elapsed();
        QVERIFY2(closeTo(toast.windowOpacity(), QToast::kOpacity), "never reached 0.7");
        QVERIFY2(fadedIn >= QToast::kFadeMs - kAnimationSlackMs, qPrintable(QString::number(fadedIn)));
        QVERIFY(closeTo(xOpacity(&toast), QToast::kOpacity));

        // Hidden only after the display time and a whole fade-out.
        const qint64 hidden = waitHidden(toast);
        QVERIFY(hidden >= 0);
        QVERIFY2(shown.elapsed() >= 600 + QToast::kFadeMs - kAnimationSlackMs,
                 qPrintable(QString::number(shown.elapsed())));
        QVERIFY(closeTo(toast.windowOpacity(), 0.0));
    }

    // Each way of closing the toast, from a fade-in under way or from a toast that is up.
    void closes_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("afterMs"); // after the show
        QTest::newRow("display time 0") << "time0" << 0;
        QTest::newRow("click during the fade-in") << "click" << 100;
        QTest::newRow("click when up") << "click" << 600;
        QTest::newRow("touch gesture during the fade-in") << "touch" << 100;
        QTest::newRow("touch gesture when up") << "touch" << 600;
    }
    void closes()
    {
        QFETCH(QString, how);
        QFETCH(int, afterMs);
        QToast toast;
        const int display = how == QLatin1String("time0") ? 0 : 60000;
        toast.showToast(QStringLiteral("1"), display);
        QVERIFY(QTest::qWaitForWindowExposed(&toast));
        QTest::qWait(afterMs);
        QElapsedTimer closing;
        closing.start();
        if (how == QLatin1String("click")) {
            QTest::mousePress(&toast, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
            // The fade-out starts from 0.7, whatever the fade-in had reached.
            QVERIFY(toast.windowOpacity() > QToast::kOpacity - 0.1);
            QTest::mouseRelease(&toast, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
        } else if (how == QLatin1String("touch")) {
            QTest::touchEvent(&toast, m_touch).press(0, QPoint(10, 10), static_cast<QWidget *>(&toast));
            QTest::touchEvent(&toast, m_touch).move(0, QPoint(12, 12), static_cast<QWidget *>(&toast));
            QTest::touchEvent(&toast, m_touch).move(0, QPoint(14, 14), static_cast<QWidget *>(&toast));
            QTest::touchEvent(&toast, m_touch).release(0, QPoint(14, 14), static_cast<QWidget *>(&toast));
        }
        const qint64 hidden = waitHidden(toast);
        QVERIFY2(hidden >= 0, "still shown");
        if (how != QLatin1String("time0"))
            QVERIFY2(closing.elapsed() >= QToast::kFadeMs - kAnimationSlackMs, qPrintable(QString::number(closing.elapsed())));
        QTest::qWait(QToast::kFadeMs + 100); // later fades of the same gesture change nothing
        QVERIFY(!toast.isVisible());
        QVERIFY(closeTo(toast.windowOpacity(), 0.0));
    }

    // A new message during a fade-out shows, but the fade-out still hides the toast.
    void showDuringFadeOut()
    {
        QToast toast;
        toast.showToast(QStringLiteral("first"), 60000);
        QTest::qWait(QToast::kFadeMs + 50);
        QElapsedTimer closing;
        closing.start();
        toast.fadeOut();
        QTest::qWait(100);
        toast.showToast(QStringLiteral("second"), 60000);
        QCOMPARE(toast.findChild<QLabel *>(QStringLiteral("LableMessage"))->text(), QStringLiteral("second"));
        QVERIFY(waitHidden(toast) >= 0);
        QVERIFY(closing.elapsed() >= QToast::kFadeMs - kAnimationSlackMs);
        // Hidden, not deleted: it shows again.
        toast.showToast(QStringLiteral("third"), 60000);
        QVERIFY(toast.isVisible());
        toast.hideToast();
    }

    void hideAtOnce()
    {
        QToast toast;
        toast.showToast(QStringLiteral("1"), 200);
        QTest::qWait(QToast::kFadeMs + 50);
        toast.hideToast();
        QVERIFY(!toast.isVisible());
        QCOMPARE(toast.windowOpacity(), 0.0);
        // The display time was stopped: no fade-out comes to show it at 0.7 again.
        QTest::qWait(200 + QToast::kFadeMs + 100);
        QCOMPARE(toast.windowOpacity(), 0.0);
    }

    void centerOn_data()
    {
        QTest::addColumn<QRect>("other");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("at");
        QTest::newRow("larger") << QRect(100, 50, 800, 600) << QSize(320, 180) << QPoint(340, 260);
        QTest::newRow("odd difference rounds toward zero") << QRect(0, 0, 325, 185) << QSize(320, 180)
                                                           << QPoint(2, 2);
        QTest::newRow("smaller") << QRect(10, 10, 100, 100) << QSize(320, 180) << QPoint(-100, -30);
    }
    void centerOn()
    {
        QFETCH(QRect, other);
        QFETCH(QSize, size);
        QFETCH(QPoint, at);
        QWidget widget;
        widget.setGeometry(other);
        QToast toast;
        toast.resize(size);
        toast.centerOn(&widget);
        QCOMPARE(toast.pos(), at);
    }
};

QTEST_MAIN(TestToast)
#include "tst_toast.moc"
