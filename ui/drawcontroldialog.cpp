/*
 * Turns clicks on the palette into signals that the drawing window acts on, and switches between
 * pen mode, with the overlay shown, and mouse mode, with it hidden. The colour buttons share one
 * path through chooseColour, which relies on the colour list and the indicator styles having the
 * same order. The mode buttons show or hide the owner directly and mark the active mode by
 * swapping style sheets.
 */
#include "ui/drawcontroldialog.h"
#include "ui_drawcontroldialog.h"

#include "ui/drawwindow.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>

namespace {

// The indicator's look for each colour button, in button order.
const char *const kIndicatorStyles[] = {
    "QLabel { background-color : black;}",   "QLabel { background-color : red;}",
    "QLabel { background-color : blue;}",    "QLabel { background-color : green;}",
    "QLabel { background-color : #ffA500;}", "QLabel { background-color : yellow;}",
    "QLabel { background-color : #b22222;}", "QLabel { background-color :#708090 ;}",
    "QLabel { background-color : white;}",   "QLabel { background-color : #00ff7f;}",
};

const char kPenUnselected[] = "padding: 5px;\t  min-height: 0px; border:2px solid gray; border-radius: 5px;  "
                              "image: url(:/res/pen_stete.png);  background: none;";
const char kMouseUnselected[] = "padding: 5px;\t  min-height: 0px; border:2px solid gray; border-radius: 5px;  "
                                "image: url(:/res/mouse_state.png);  background: none;";
// A new style sheet replaces the widget's previous one, so the selected look drops the gray border
// and padding by leaving them out.
const char kPenSelected[] = "image: url(:/res/pen_stete.png);";
const char kMouseSelected[] = "image: url(:/res/mouse_state.png);";

int primaryWidth()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    // Without a screen the width is 0, which baseFor raises to 400, so the palette still gets a
    // usable 250 x 150.
    return screen ? screen->geometry().width() : 0;
}

} // namespace

int DrawControlDialog::baseFor(int screenWidth)
{
    const int quarter = screenWidth / 4;
    return quarter >= 400 ? quarter : 400;
}

QSize DrawControlDialog::sizeFor(int screenWidth)
{
    // A 1920 screen has a base of 480, giving 300 x 180; below 1600 the base stays at 400.
    const int width = int(baseFor(screenWidth) * 0.625);
    const int height = int(width * 0.6);
    return QSize(width, height);
}

DrawControlDialog::DrawControlDialog(DrawWindow *owner) : QDialog(owner), ui(new Ui::DrawControlDialog)
{
    ui->setupUi(this);
    setWindowFlags(Qt::WindowFlags(kWindowFlags));
    m_owner = owner;
    // Same order as kIndicatorStyles. The fourth entry is spelled out because Qt::green is the
    // brighter #00ff00, while the style sheet's green is #008000.
    m_colours << QColor(Qt::black) << QColor(Qt::red) << QColor(Qt::blue) << QColor("#008000")
              << QColor("#ffA500") << QColor(Qt::yellow) << QColor("#b22222") << QColor("#708090")
              << QColor(Qt::white) << QColor("#00ff7f");
    // The controls fill the centre widget rather than the form's fixed box.
    ui->widget_center->setLayout(ui->verticalLayout_center);
    const QSize size = sizeFor(primaryWidth());
    setFixedSize(size);
    m_width = size.width();
    m_height = size.height();
}

DrawControlDialog::~DrawControlDialog()
{
    delete ui;
}

// The index must be 0 to 9: value() would return an invalid colour beyond the list, but the style
// array has no such check.
void DrawControlDialog::chooseColour(int index)
{
    emit SignalColor(m_colours.value(index));
    ui->color_current->setStyleSheet(QString::fromLatin1(kIndicatorStyles[index]));
}

// setupUi connects these slots by name, so a button renamed in the form needs its slot renamed
// too. Button n passes n - 1: button 5 sends index 4, #ffA500.
void DrawControlDialog::on_btn_color_1_clicked() { chooseColour(0); }
void DrawControlDialog::on_btn_color_2_clicked() { chooseColour(1); }
void DrawControlDialog::on_btn_color_3_clicked() { chooseColour(2); }
void DrawControlDialog::on_btn_color_4_clicked() { chooseColour(3); }
void DrawControlDialog::on_btn_color_5_clicked() { chooseColour(4); }
void DrawControlDialog::on_btn_color_6_clicked() { chooseColour(5); }
void DrawControlDialog::on_btn_color_7_clicked() { chooseColour(6); }
void DrawControlDialog::on_btn_color_8_clicked() { chooseColour(7); }
void DrawControlDialog::on_btn_color_9_clicked() { chooseColour(8); }
void DrawControlDialog::on_btn_color_10_clicked() { chooseColour(9); }

void DrawControlDialog::on_horizontalSlider_valueChanged(int value)
{
    emit SignalValue(value);
    ui->label_slider->setText(QString::number(value));
}

void DrawControlDialog::resetModeButtons()
{
    ui->btn_pen->setStyleSheet(QString::fromLatin1(kPenUnselected));
    ui->btn_mouse->setStyleSheet(QString::fromLatin1(kMouseUnselected));
}

// Changes the look alone and leaves the overlay as it is, so the owner can call it while hiding
// everything.
void DrawControlDialog::selectPenMode()
{
    resetModeButtons();
    ui->btn_pen->setStyleSheet(QString::fromLatin1(kPenSelected));
}

void DrawControlDialog::on_btn_pen_clicked()
{
    if (m_owner && m_owner->isHidden())
        m_owner->show();
    selectPenMode();
}

void DrawControlDialog::on_btn_mouse_clicked()
{
    emit SignalClear();
    if (m_owner && !m_owner->isHidden())
        m_owner->hide();
    resetModeButtons();
    ui->btn_mouse->setStyleSheet(QString::fromLatin1(kMouseSelected));
}

void DrawControlDialog::on_btn_clear_clicked()
{
    if (m_owner && !m_owner->isHidden())
        emit SignalClear();
}

void DrawControlDialog::on_btn_hide_clicked()
{
    // The pen click must come first: it shows a hidden overlay, and SignalClose then has the owner
    // clear and hide it. The other way round the overlay would reappear. The palette is left in
    // pen mode for its next opening.
    ui->btn_pen->click();
    hide();
    emit SignalClose();
}

void DrawControlDialog::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        // The grab point relative to the window's corner: pressed at (500, 300) with the palette
        // at (400, 250) it is (100, 50), so a move to (520, 310) puts the palette at (420, 260).
        m_dragOffset = event->globalPos() - pos();
        event->accept();
    }
}

void DrawControlDialog::mouseMoveEvent(QMouseEvent *event)
{
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPos() - m_dragOffset);
        event->accept();
    }
}

void DrawControlDialog::mouseReleaseEvent(QMouseEvent *)
{
    m_dragging = false;
}

void DrawControlDialog::keyPressEvent(QKeyEvent *event)
{
    // Escape would close a dialog; the palette is hidden only by its button.
    event->accept();
}
