// The drawing overlay and its tool windows under Xvfb (1920 x 1080): the
// overlay's window settings and canvas, strokes read back from the canvas and
// from a grab of the widget, the growth rule, the inputs it ignores, where the
// tools go, the tool sizes per screen width, every palette button's effect on
// the overlay, and the desktop under the pen, around the open button and along a
// panel, with and without a compositing manager.
#include "ui/drawcontroldialog.h"
#include "ui/drawwindow.h"
#include "ui/openwindow.h"
#include "ui/scribblearea.h"
#include "ui_drawcontroldialog.h"
#include "ui_openwindow.h"

#include "platform/fake/fake_windowstate.h"
#include "testenv.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSlider>
#include <QTranslator>
#include <QWindow>
#include <QtTest>

#include <memory>

namespace {

const QRgb kEmpty = ScribbleArea::kEmptyPixel;

void sendMouse(QWidget *widget, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held)
{
    QMouseEvent e(type, at, widget->mapToGlobal(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(widget, &e);
}

// A press at the first point, moves through the middle ones, a release at the last.
void stroke(QWidget *widget, const QList<QPoint> &points, Qt::MouseButton button = Qt::LeftButton)
{
    sendMouse(widget, QEvent::MouseButtonPress, points.first(), button, button);
    for (int i = 1; i + 1 < points.size(); ++i)
        sendMouse(widget, QEvent::MouseMove, points[i], Qt::NoButton, button);
    sendMouse(widget, QEvent::MouseButtonRelease, points.last(), button, Qt::NoButton);
}

// Every pixel of the image has the empty value.
bool allEmpty(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (line[x] != kEmpty)
                return false;
    }
    return true;
}

// Points along the straight line from a to b (ends included).
QList<QPoint> along(QPoint a, QPoint b)
{
    QList<QPoint> out;
    const int steps = qMax(qAbs(b.x() - a.x()), qAbs(b.y() - a.y()));
    for (int i = 0; i <= steps; ++i)
        out << a + (b - a) * i / qMax(steps, 1);
    return out;
}

// The colour the X server shows at a point of the screen.
QRgb screenPixel(QPoint at)
{
    const QImage one = QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage();
    return one.isNull() ? 0 : (one.pixel(0, 0) | 0xff000000);
}

// Within two steps in every channel: the empty pixel darkens what lies under it by one.
bool near(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) <= 2 && qAbs(qGreen(a) - qGreen(b)) <= 2 && qAbs(qBlue(a) - qBlue(b)) <= 2
           && qAbs(qAlpha(a) - qAlpha(b)) <= 2;
}

void paintDesktop(QWidget &desktop, QColor colour)
{
    QPalette palette = desktop.palette();
    palette.setColor(QPalette::Window, colour);
    desktop.setPalette(palette);
    desktop.update();
}

void resizeArea(ScribbleArea &area, QSize size)
{
    const QSize old = area.size();
    area.resize(size);
    QResizeEvent e(size, old);
    QApplication::sendEvent(&area, &e);
}

} // namespace

class TestDrawing : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void overlaySettings();
    void strokes_data();
    void strokes();
    void strokeShowsInAGrab();
    void growth_data();
    void growth();
    void growthKeepsTheDrawing();
    void ignoredPenInputs_data();
    void ignoredPenInputs();
    void keysAndCloseAreIgnored();
    void placeTools();
    void toolSizes_data();
    void toolSizes();
    void toolSizesOnThisScreen();
    void colourChoice_data();
    void colourChoice();
    void sliderSetsThePenWidth();
    void clearEmptiesTheCanvas();
    void modes();
    void hideAndOpen();
    void hideAll();
    void dragThePalette_data();
    void dragThePalette();
    void desktopUnderThePen_data();
    void desktopUnderThePen();
    void openButtonOverTheDesktop_data();
    void openButtonOverTheDesktop();
    void panelsStayInSight_data();
    void panelsStayInSight();

private:
    void openOverlay();
    Ui::DrawControlDialog *palette() const { return window->controlDialog()->form(); }

    QTranslator translator;
    platform::FakeWindowState windows;
    std::unique_ptr<DrawWindow> window;
};

void TestDrawing::initTestCase()
{
    QVERIFY(translator.load(QStringLiteral(":/res/res/en.qm")));
    QCoreApplication::installTranslator(&translator);
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1920, 1080));
}

void TestDrawing::init()
{
    // A compositing manager stands in, unless a test says there is none.
    windows.compositing = true;
    platform::Registry<platform::WindowState>::set(&windows);
    window = std::make_unique<DrawWindow>();
}

void TestDrawing::cleanup()
{
    window.reset();
    platform::Registry<platform::WindowState>::set(nullptr);
}

void TestDrawing::openOverlay()
{
    window->placeTools();
    window->openWindow()->form()->pushButton->click();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(window->controlDialog()->isVisible());
}

void TestDrawing::overlaySettings()
{
    QCOMPARE(int(window->windowFlags()), 0x4080B);
    QVERIFY(window->testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(window->size(), QSize(1920, 1080));
    QVERIFY(window->isHidden());
    QVERIFY(window->parent() == nullptr);
    QCOMPARE(window->centralWidget(), static_cast<QWidget *>(window->canvas()));
    QVERIFY(window->canvas()->testAttribute(Qt::WA_StaticContents));
    // The pencil: its tip, the bottom-left pixel, is the hot spot.
    const QCursor cursor = window->cursor();
    QCOMPARE(cursor.pixmap().size(), QSize(17, 17));
    QCOMPARE(cursor.hotSpot(), QPoint(0, 16));
    // Both tool windows are the overlay's children and start hidden.
    for (QWidget *tool : {static_cast<QWidget *>(window->controlDialog()), static_cast<QWidget *>(window->openWindow())}) {
        QCOMPARE(tool->parent(), window.get());
        QCOMPARE(int(tool->windowFlags()), 0x4080B);
        QVERIFY(tool->isHidden());
    }
    QVERIFY(window->openWindow()->testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(window->controlDialog()->windowTitle(), QStringLiteral("Quoril"));
    QCOMPARE(window->openWindow()->windowTitle(), QStringLiteral("Quoril"));

    ScribbleArea *canvas = window->canvas();
    QCOMPARE(canvas->penColor(), QColor(Qt::red));
    QCOMPARE(canvas->penWidth(), 3);
    QVERIFY(!canvas->isModified());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(canvas->size(), QSize(1920, 1080));
    // Translucent on X: the native window has an alpha channel (an ARGB visual).
    QCOMPARE(window->windowHandle()->format().alphaBufferSize(), 8);
    // On top: the window asks the window manager to keep it above the others.
    window->placeTools();
    window->controlDialog()->show();
    for (QWidget *w : {static_cast<QWidget *>(window.get()), static_cast<QWidget *>(window->controlDialog()),
                       static_cast<QWidget *>(window->openWindow())}) {
        QByteArray state;
        QCOMPARE(testenv::runProgram(QStringLiteral("xprop"), {"-id", QString::number(w->winId()), "_NET_WM_STATE"},
                                     &state), 0);
        QVERIFY2(state.contains("_NET_WM_STATE_ABOVE"), state.constData());
    }
    QCOMPARE(canvas->image().format(), QImage::Format_ARGB32);
    QCOMPARE(canvas->image().size(), QSize(1920 + 128, 1080 + 128));
    QVERIFY(allEmpty(canvas->image()));
}

void TestDrawing::strokes_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("draws");
    QTest::newRow("left button") << int(Qt::LeftButton) << true;
    QTest::newRow("right button") << int(Qt::RightButton) << false;
    QTest::newRow("middle button") << int(Qt::MiddleButton) << false;
}

void TestDrawing::strokes()
{
    QFETCH(int, button);
    QFETCH(bool, draws);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    ScribbleArea *canvas = window->canvas();
    const QList<QPoint> path{{100, 100}, {160, 100}, {160, 150}, {220, 150}};
    stroke(canvas, path, Qt::MouseButton(button));
    QCOMPARE(canvas->isModified(), draws);
    const QImage image = canvas->image();
    if (!draws) {
        QVERIFY(allEmpty(image));
        return;
    }
    // One connected red line through the press, every move and the release.
    for (int i = 0; i + 1 < path.size(); ++i)
        for (const QPoint &p : along(path[i], path[i + 1]))
            QVERIFY2(image.pixel(p) == qRgb(255, 0, 0), qPrintable(QStringLiteral("(%1, %2)").arg(p.x()).arg(p.y())));
    // Round pen of width 3: one pixel beside the line is covered, three beside it not.
    QCOMPARE(image.pixel(130, 101), qRgb(255, 0, 0));
    QCOMPARE(image.pixel(130, 103), kEmpty);
    QCOMPARE(image.pixel(100, 150), kEmpty);
    // After the release a move with the left button held (no press seen) draws nothing.
    sendMouse(canvas, QEvent::MouseMove, {400, 400}, Qt::NoButton, Qt::LeftButton);
    QCOMPARE(canvas->image(), image);
}

void TestDrawing::strokeShowsInAGrab()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    ScribbleArea *canvas = window->canvas();
    window->penColor(QColor(0, 0, 255));
    window->penWidth(9);
    stroke(canvas, {{300, 300}, {500, 300}});
    const QImage grab = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(grab.size(), QSize(1920, 1080));
    for (const QPoint &p : {QPoint(300, 300), QPoint(400, 296), QPoint(400, 304), QPoint(500, 300), QPoint(503, 300)})
        QCOMPARE(grab.pixel(p), qRgb(0, 0, 255));
    // Outside the stroke the widget stays nearly transparent.
    QVERIFY2(qAlpha(grab.pixel(400, 310)) <= 1, qPrintable(QString::number(grab.pixel(400, 310), 16)));
    QVERIFY2(qAlpha(grab.pixel(10, 10)) <= 1, qPrintable(QString::number(grab.pixel(10, 10), 16)));
}

void TestDrawing::growth_data()
{
    QTest::addColumn<QList<QSize>>("sizes");
    QTest::addColumn<QSize>("image");
    // A widget of no size is not narrower than an empty image: nothing to grow, nothing to draw into.
    QTest::newRow("zero size") << QList<QSize>{{0, 0}} << QSize(0, 0);
    QTest::newRow("zero, then a size") << QList<QSize>{{0, 0}, {1, 1}} << QSize(129, 129);
    QTest::newRow("first size") << QList<QSize>{{300, 200}} << QSize(428, 328);
    QTest::newRow("within the margin: no growth") << QList<QSize>{{300, 200}, {420, 320}} << QSize(428, 328);
    QTest::newRow("one pixel past it") << QList<QSize>{{300, 200}, {429, 200}} << QSize(557, 328);
    QTest::newRow("higher only") << QList<QSize>{{300, 200}, {100, 400}} << QSize(428, 528);
    QTest::newRow("shrinking keeps the image") << QList<QSize>{{300, 200}, {10, 10}} << QSize(428, 328);
    QTest::newRow("large step") << QList<QSize>{{300, 200}, {3000, 2000}} << QSize(3128, 2128);
}

void TestDrawing::growth()
{
    QFETCH(QList<QSize>, sizes);
    QFETCH(QSize, image);
    ScribbleArea area;
    for (const QSize &size : sizes)
        resizeArea(area, size);
    QCOMPARE(area.image().size(), image);
    QVERIFY(allEmpty(area.image()));
    if (!image.isEmpty())
        QCOMPARE(area.image().format(), QImage::Format_ARGB32);
    stroke(&area, {{0, 0}, {5, 5}});
    area.clearImage();
    QCOMPARE(area.image().size(), image);
}

void TestDrawing::growthKeepsTheDrawing()
{
    ScribbleArea area;
    resizeArea(area, {200, 100});
    stroke(&area, {{10, 20}, {190, 20}});
    stroke(&area, {{320, 220}, {322, 222}}); // in the margin beyond the widget
    const QImage before = area.image();
    resizeArea(area, {700, 500});
    const QImage after = area.image();
    QCOMPARE(after.size(), QSize(828, 628));
    QCOMPARE(after.copy(QRect(QPoint(0, 0), before.size())), before);
    QVERIFY(allEmpty(after.copy(before.width(), 0, after.width() - before.width(), after.height())));
    QVERIFY(allEmpty(after.copy(0, before.height(), before.width(), after.height() - before.height())));
}

void TestDrawing::ignoredPenInputs_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<int>("expectedWidth");
    QTest::addColumn<QColor>("expectedColour");
    QTest::newRow("width 0 ignored") << 0 << QColor(Qt::blue) << 3 << QColor(Qt::blue);
    QTest::newRow("width -5 ignored") << -5 << QColor(Qt::blue) << 3 << QColor(Qt::blue);
    QTest::newRow("width 1 taken") << 1 << QColor(Qt::blue) << 1 << QColor(Qt::blue);
    QTest::newRow("invalid colour ignored") << 7 << QColor() << 7 << QColor(Qt::red);
    QTest::newRow("bad colour name ignored") << 7 << QColor("#12345") << 7 << QColor(Qt::red);
}

void TestDrawing::ignoredPenInputs()
{
    QFETCH(int, width);
    QFETCH(QColor, colour);
    QFETCH(int, expectedWidth);
    QFETCH(QColor, expectedColour);
    window->penWidth(width);
    window->penColor(colour);
    QCOMPARE(window->canvas()->penWidth(), expectedWidth);
    QCOMPARE(window->canvas()->penColor(), expectedColour);
}

void TestDrawing::keysAndCloseAreIgnored()
{
    openOverlay();
    QTest::keyClick(window.get(), Qt::Key_Escape);
    QTest::keyClick(window.get(), Qt::Key_F4, Qt::AltModifier);
    QVERIFY(!window->close());
    QVERIFY(window->isVisible());
    // Escape would close an ordinary dialog; the palette stays.
    QTest::keyClick(window->controlDialog(), Qt::Key_Escape);
    QTest::keyClick(window->controlDialog(), Qt::Key_Return);
    QVERIFY(window->controlDialog()->isVisible());
    QVERIFY(window->isVisible());
}

void TestDrawing::placeTools()
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    window->placeTools();
    QCOMPARE(window->controlDialog()->pos(), QPoint(available.right() - 300 - 10, 70));
    QCOMPARE(window->openWindow()->pos(), QPoint(available.right() - 72 - 10, 70));
    QVERIFY(window->openWindow()->isVisible());
    QVERIFY(window->isHidden());
    QVERIFY(window->controlDialog()->isHidden());
}

void TestDrawing::toolSizes_data()
{
    QTest::addColumn<int>("screenWidth");
    QTest::addColumn<QSize>("palette");
    QTest::addColumn<int>("openSide");
    QTest::newRow("1366") << 1366 << QSize(250, 150) << 60;
    QTest::newRow("1920") << 1920 << QSize(300, 180) << 72;
    QTest::newRow("2560") << 2560 << QSize(400, 240) << 96;
    QTest::newRow("3840") << 3840 << QSize(600, 360) << 144;
    QTest::newRow("1603: a quarter just under 400") << 1603 << QSize(250, 150) << 60;
    QTest::newRow("1604: a quarter of 401") << 1604 << QSize(250, 150) << 60;
    QTest::newRow("no screen") << 0 << QSize(250, 150) << 60;
}

void TestDrawing::toolSizes()
{
    QFETCH(int, screenWidth);
    QFETCH(QSize, palette);
    QFETCH(int, openSide);
    QCOMPARE(DrawControlDialog::sizeFor(screenWidth), palette);
    QCOMPARE(OpenWindow::sideFor(screenWidth), openSide);
}

void TestDrawing::toolSizesOnThisScreen()
{
    DrawControlDialog *dialog = window->controlDialog();
    QCOMPARE(dialog->minimumSize(), QSize(300, 180));
    QCOMPARE(dialog->maximumSize(), QSize(300, 180));
    QCOMPARE(window->openWindow()->minimumSize(), QSize(72, 72));
    QCOMPARE(window->openWindow()->maximumSize(), QSize(72, 72));
    // The controls fill the centre strip, not the form's fixed box.
    openOverlay();
    QCOMPARE(dialog->size(), QSize(300, 180));
    QCOMPARE(palette()->widget_center->layout(), static_cast<QLayout *>(palette()->verticalLayout_center));
    QVERIFY(palette()->btn_color_10->geometry().right() > 250);
    QCOMPARE(palette()->horizontalSlider->minimum(), 1);
    QCOMPARE(palette()->horizontalSlider->maximum(), 20);
    QCOMPARE(palette()->horizontalSlider->pageStep(), 1);
    QCOMPARE(palette()->horizontalSlider->value(), 3);
    QCOMPARE(palette()->label_slider->text(), QStringLiteral("3"));
}

void TestDrawing::colourChoice_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QString>("indicator");
    QTest::newRow("1") << "btn_color_1" << QColor(Qt::black) << "QLabel { background-color : black;}";
    QTest::newRow("2") << "btn_color_2" << QColor(Qt::red) << "QLabel { background-color : red;}";
    QTest::newRow("3") << "btn_color_3" << QColor(Qt::blue) << "QLabel { background-color : blue;}";
    QTest::newRow("4") << "btn_color_4" << QColor(0x00, 0x80, 0x00) << "QLabel { background-color : green;}";
    QTest::newRow("5") << "btn_color_5" << QColor(0xff, 0xa5, 0x00) << "QLabel { background-color : #ffA500;}";
    QTest::newRow("6") << "btn_color_6" << QColor(Qt::yellow) << "QLabel { background-color : yellow;}";
    QTest::newRow("7") << "btn_color_7" << QColor(0xb2, 0x22, 0x22) << "QLabel { background-color : #b22222;}";
    QTest::newRow("8") << "btn_color_8" << QColor(0x70, 0x80, 0x90) << "QLabel { background-color :#708090 ;}";
    QTest::newRow("9") << "btn_color_9" << QColor(Qt::white) << "QLabel { background-color : white;}";
    QTest::newRow("10") << "btn_color_10" << QColor(0x00, 0xff, 0x7f) << "QLabel { background-color : #00ff7f;}";
}

void TestDrawing::colourChoice()
{
    QFETCH(QString, button);
    QFETCH(QColor, colour);
    QFETCH(QString, indicator);
    openOverlay();
    QSignalSpy chosen(window->controlDialog(), SIGNAL(SignalColor(QColor)));
    window->controlDialog()->findChild<QPushButton *>(button)->click();
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.first().first().value<QColor>(), colour);
    QCOMPARE(palette()->color_current->styleSheet(), indicator);
    QCOMPARE(window->canvas()->penColor(), colour);
    stroke(window->canvas(), {{50, 50}, {80, 50}});
    QCOMPARE(window->canvas()->image().pixel(65, 50), colour.rgb());
}

void TestDrawing::sliderSetsThePenWidth()
{
    openOverlay();
    QSignalSpy values(window->controlDialog(), SIGNAL(SignalValue(int)));
    QSlider *slider = palette()->horizontalSlider;
    slider->setValue(20);
    QCOMPARE(values.count(), 1);
    QCOMPARE(values.last().first().toInt(), 20);
    QCOMPARE(palette()->label_slider->text(), QStringLiteral("20"));
    QCOMPARE(window->canvas()->penWidth(), 20);
    // The slider never yields 0: the pen keeps a width.
    slider->setValue(0);
    QCOMPARE(values.last().first().toInt(), 1);
    QCOMPARE(palette()->label_slider->text(), QStringLiteral("1"));
    QCOMPARE(window->canvas()->penWidth(), 1);
    QTest::keyClick(slider, Qt::Key_PageUp);
    QCOMPARE(slider->value(), 2);
}

void TestDrawing::clearEmptiesTheCanvas()
{
    openOverlay();
    ScribbleArea *canvas = window->canvas();
    stroke(canvas, {{10, 10}, {1900, 1000}});
    stroke(canvas, {{1919, 0}, {0, 1079}});
    QVERIFY(!allEmpty(canvas->image()));
    palette()->btn_clear->click();
    QVERIFY(allEmpty(canvas->image()));
    // Still catching the mouse: the next stroke draws again.
    stroke(canvas, {{500, 500}, {510, 500}});
    QCOMPARE(canvas->image().pixel(505, 500), qRgb(255, 0, 0));
}

void TestDrawing::modes()
{
    openOverlay();
    ScribbleArea *canvas = window->canvas();
    DrawControlDialog *dialog = window->controlDialog();
    const QString penSelected = QStringLiteral("image: url(:/res/pen_stete.png);");
    const QString mouseSelected = QStringLiteral("image: url(:/res/mouse_state.png);");
    const QString penUnselected = QStringLiteral("padding: 5px;\t  min-height: 0px; border:2px solid gray; "
                                                 "border-radius: 5px;  image: url(:/res/pen_stete.png);  background: none;");
    const QString mouseUnselected = QStringLiteral("padding: 5px;\t  min-height: 0px; border:2px solid gray; "
                                                   "border-radius: 5px;  image: url(:/res/mouse_state.png);  background: none;");

    // Mouse mode: the drawing goes, the overlay hides, the palette stays.
    stroke(canvas, {{10, 10}, {100, 10}});
    palette()->btn_mouse->click();
    QVERIFY(allEmpty(canvas->image()));
    QVERIFY(window->isHidden());
    QVERIFY(dialog->isVisible());
    QCOMPARE(palette()->btn_mouse->styleSheet(), mouseSelected);
    QCOMPARE(palette()->btn_pen->styleSheet(), penUnselected);

    // While hidden, clear does nothing, and the mouse button clears all the same.
    stroke(canvas, {{10, 10}, {100, 10}});
    QSignalSpy clears(dialog, SIGNAL(SignalClear()));
    palette()->btn_clear->click();
    QCOMPARE(clears.count(), 0);
    QCOMPARE(canvas->image().pixel(50, 10), qRgb(255, 0, 0));
    palette()->btn_mouse->click();
    QCOMPARE(clears.count(), 1);
    QVERIFY(allEmpty(canvas->image()));
    QVERIFY(window->isHidden());

    // Pen mode brings the overlay back.
    palette()->btn_pen->click();
    QVERIFY(window->isVisible());
    QCOMPARE(palette()->btn_pen->styleSheet(), penSelected);
    QCOMPARE(palette()->btn_mouse->styleSheet(), mouseUnselected);
    palette()->btn_pen->click();
    QVERIFY(window->isVisible());
}

void TestDrawing::hideAndOpen()
{
    openOverlay();
    QVERIFY(window->openWindow()->isHidden());
    palette()->btn_mouse->click();
    stroke(window->canvas(), {{10, 10}, {100, 10}});
    QSignalSpy closes(window->controlDialog(), SIGNAL(SignalClose()));
    palette()->btn_hide->click();
    QCOMPARE(closes.count(), 1);
    QVERIFY(window->isHidden());
    QVERIFY(window->controlDialog()->isHidden());
    QVERIFY(window->openWindow()->isVisible());
    QVERIFY(allEmpty(window->canvas()->image()));
    QCOMPARE(palette()->btn_pen->styleSheet(), QStringLiteral("image: url(:/res/pen_stete.png);"));

    QSignalSpy clicks(window->openWindow(), SIGNAL(SignalClick()));
    window->openWindow()->form()->pushButton->click();
    QCOMPARE(clicks.count(), 1);
    QVERIFY(window->openWindow()->isHidden());
    QVERIFY(window->isVisible());
    QVERIFY(window->controlDialog()->isVisible());
}

void TestDrawing::hideAll()
{
    openOverlay();
    palette()->btn_mouse->click();
    window->show();
    window->openWindow()->show();
    stroke(window->canvas(), {{10, 10}, {100, 10}});
    window->hideAll();
    QVERIFY(window->isHidden());
    QVERIFY(window->controlDialog()->isHidden());
    QVERIFY(window->openWindow()->isHidden());
    QVERIFY(allEmpty(window->canvas()->image()));
    QCOMPARE(palette()->btn_pen->styleSheet(), QStringLiteral("image: url(:/res/pen_stete.png);"));
}

void TestDrawing::dragThePalette_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("moves");
    QTest::newRow("left button drags") << int(Qt::LeftButton) << true;
    QTest::newRow("right button does not") << int(Qt::RightButton) << false;
}

void TestDrawing::dragThePalette()
{
    QFETCH(int, button);
    QFETCH(bool, moves);
    DrawControlDialog *dialog = window->controlDialog();
    dialog->move(400, 300);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    const QPoint start = dialog->pos();
    // A free spot of the title strip: the press and moves carry global positions.
    const QPoint local(150, 10);
    const QPoint global = start + local;
    const auto held = Qt::MouseButton(button);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, held, held, Qt::NoModifier);
    QApplication::sendEvent(dialog, &press);
    for (const QPoint &step : {QPoint(10, 5), QPoint(40, 30)}) {
        QMouseEvent move(QEvent::MouseMove, local + step, global + step, Qt::NoButton, held, Qt::NoModifier);
        QApplication::sendEvent(dialog, &move);
    }
    QMouseEvent release(QEvent::MouseButtonRelease, local, global + QPoint(40, 30), held, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(dialog, &release);
    QCOMPARE(dialog->pos(), moves ? start + QPoint(40, 30) : start);
    // After the release a move with the left button held (a stale drag) does nothing.
    QMouseEvent stray(QEvent::MouseMove, local, global + QPoint(90, 90), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(dialog, &stray);
    QCOMPARE(dialog->pos(), moves ? start + QPoint(40, 30) : start);
}

// A desktop under the overlay, with and without a compositing manager (this X server
// has none; the fake says whether one runs). With one, the window stays translucent
// for it to blend; without one, a still picture of the desktop taken as pen mode
// starts lies under the strokes, so the desktop stays in sight instead of black.
void TestDrawing::desktopUnderThePen_data()
{
    QTest::addColumn<bool>("compositing");
    QTest::newRow("compositing manager") << true;
    QTest::newRow("no compositing manager") << false;
}

void TestDrawing::desktopUnderThePen()
{
    QFETCH(bool, compositing);
    windows.compositing = compositing;
    const QRgb green = qRgb(0, 255, 0), blue = qRgb(0, 0, 255), red = qRgb(255, 0, 0);
    QWidget desktop(nullptr, Qt::FramelessWindowHint);
    desktop.setAutoFillBackground(true);
    paintDesktop(desktop, green);
    desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    desktop.show();
    QVERIFY(QTest::qWaitForWindowExposed(&desktop));
    QTRY_VERIFY(near(screenPixel({400, 500}), green));

    openOverlay();
    window->penColor(red);
    window->penWidth(9);
    stroke(window->canvas(), {{300, 300}, {500, 300}});
    const QImage grab = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QVERIFY(near(grab.pixel(400, 300), red));
    if (compositing) {
        QVERIFY2(qAlpha(grab.pixel(400, 500)) <= 1, qPrintable(QString::number(grab.pixel(400, 500), 16)));
    } else {
        QVERIFY2(near(grab.pixel(400, 500), green), qPrintable(QString::number(grab.pixel(400, 500), 16)));
        QTRY_VERIFY(near(screenPixel({400, 500}), green));
        QTRY_VERIFY(near(screenPixel({400, 300}), red));
    }

    // In mouse mode the desktop changes; pen mode again takes the picture anew.
    palette()->btn_mouse->click();
    paintDesktop(desktop, blue);
    QTRY_VERIFY(near(screenPixel({400, 500}), blue));
    palette()->btn_pen->click();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    stroke(window->canvas(), {{300, 300}, {500, 300}});
    if (compositing) {
        QVERIFY(window->canvas()->backdrop().isNull());
    } else {
        QTRY_VERIFY(near(screenPixel({400, 500}), blue));
        QTRY_VERIFY(near(screenPixel({400, 300}), red));
    }
    window->hideAll();
}

// The open button over a desktop: with a compositing manager its clear pixels are left
// for it to blend; without one the window is cut to the button's picture, so the
// desktop shows around it rather than a black square.
void TestDrawing::openButtonOverTheDesktop_data()
{
    desktopUnderThePen_data();
}

void TestDrawing::openButtonOverTheDesktop()
{
    QFETCH(bool, compositing);
    windows.compositing = compositing;
    const QRgb green = qRgb(0, 255, 0);
    QWidget desktop(nullptr, Qt::FramelessWindowHint);
    desktop.setAutoFillBackground(true);
    paintDesktop(desktop, green);
    desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    desktop.show();
    QVERIFY(QTest::qWaitForWindowExposed(&desktop));
    QTRY_VERIFY(near(screenPixel({400, 500}), green));

    window->placeTools();
    OpenWindow *button = window->openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(button));
    if (compositing) {
        QVERIFY(button->mask().isEmpty());
        return;
    }
    // The picture's corners are clear, its middle is the blue button.
    const QRect at = button->geometry();
    QTRY_VERIFY2(near(screenPixel(at.topLeft() + QPoint(1, 1)), green),
                 qPrintable(QString::number(screenPixel(at.topLeft() + QPoint(1, 1)), 16)));
    QVERIFY(near(screenPixel(at.bottomRight() - QPoint(1, 1)), green));
    QVERIFY(!near(screenPixel(at.center()), green));
    QVERIFY(button->mask().contains(button->rect().center()));
}

// A panel along the bottom (the work area the desktop announces leaves it out). A
// translucent overlay covers the whole screen as it always did, the panel showing
// through; a still picture would hide it, so without a compositing manager the
// overlay keeps to the work area.
void TestDrawing::panelsStayInSight_data()
{
    desktopUnderThePen_data();
}

void TestDrawing::panelsStayInSight()
{
    QFETCH(bool, compositing);
    windows.compositing = compositing;
    QScreen *screen = QGuiApplication::primaryScreen();
    const auto setWorkArea = [](const QString &value) {
        return testenv::runProgram(QStringLiteral("xprop"),
                                   value.isEmpty()
                                       ? QStringList{"-root", "-remove", "_NET_WORKAREA"}
                                       : QStringList{"-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", value});
    };
    QCOMPARE(setWorkArea(QStringLiteral("0, 0, 1920, 1040")), 0);
    QTRY_COMPARE(screen->availableGeometry(), QRect(0, 0, 1920, 1040));
    openOverlay();
    const QRect shown = window->geometry();
    window->hideAll();
    QCOMPARE(setWorkArea(QString()), 0);
    QTRY_COMPARE(screen->availableGeometry(), screen->geometry());
    QCOMPARE(shown, compositing ? QRect(0, 0, 1920, 1080) : QRect(0, 0, 1920, 1040));
    QCOMPARE(window->canvas()->size(), shown.size());
}

QTEST_MAIN(TestDrawing)
#include "tst_drawing.moc"
