#include "ui/qtoast.h"
#include "logging/logger.h"
#include "ui/widgetfont.h"

#include "ui_qtoast.h"

#include <QGuiApplication>
#include <QVariantAnimation>
#include <QScreen>

namespace {
// Asking for the handle creates the native window, so only ask when the line is written.
bool debugLogging()
{
    return Logging::Logger::instance().loggingLevel() <= Logging::DebugLevel;
}
} // namespace

QToast::QToast(QWidget *parent) : QWidget(parent), ui(new Ui::QToast)
{
    ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setWindowTitle(QStringLiteral("MovariToast"));
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &QToast::fadeOut);
    if (debugLogging()) {
        QLOG_DEBUG().noquote().nospace() << "Toast Handle " + QString::number(quint64(winId()));
    }
    setAttribute(Qt::WA_AcceptTouchEvents);
    placeOnScreen();
}

QToast::~QToast()
{
    delete ui;
}

void QToast::showToast(const QString &message, int displayMs)
{
    placeOnScreen();
    ui->LableMessage->setText(message);
    fadeIn();
    if (m_timer.isActive())
        m_timer.stop();
    m_timer.start(displayMs);
}

// A property animation of "windowOpacity" would stop any other one running on
// the same property, so a fade-in during a fade-out would cancel the hiding.
// Each fade drives the opacity itself and runs to its end.
QVariantAnimation *QToast::opacityAnimation(double from, double to)
{
    auto *animation = new QVariantAnimation(this);
    animation->setDuration(kFadeMs);
    animation->setStartValue(from);
    animation->setEndValue(to);
    connect(animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setWindowOpacity(value.toDouble()); });
    // The first step waits for the animation timer; the start value holds from now.
    setWindowOpacity(from);
    return animation;
}

void QToast::fadeIn()
{
    setVisible(true);
    setWindowOpacity(0);
    if (debugLogging()) {
        QLOG_DEBUG().noquote().nospace() << "Toast fade in with title is " + windowTitle() + " Handle: " +
                                      QString::number(quint64(winId()), 16);
    }
    QVariantAnimation *animation = opacityAnimation(0.0, kOpacity);
    showNormal();
    raise();
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void QToast::fadeOut()
{
    QVariantAnimation *animation = opacityAnimation(kOpacity, 0.0);
    connect(animation, &QVariantAnimation::finished, this, &QWidget::hide);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void QToast::hideToast()
{
    if (m_timer.isActive())
        m_timer.stop();
    hide();
    setWindowOpacity(0);
}

void QToast::centerOn(QWidget *other)
{
    move(other->x() + (other->width() - width()) / 2, other->y() + (other->height() - height()) / 2);
}

bool QToast::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
        fadeOut();
        event->accept();
        return true;
    default:
        return QWidget::event(event);
    }
}

void QToast::mousePressEvent(QMouseEvent *)
{
    fadeOut();
}

void QToast::placeOnScreen()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect geometry = screen ? screen->geometry() : QRect(0, 0, 0, 0);
    const int W = geometry.width();
    const int H = geometry.height();
    const int w = W * 0.25 > 320 ? int(W * 0.25) : 320;
    const int h = int(w * 9 * 0.0625);
    resize(w, h);
    const float s = float(w) / 320.0f;
    setWidgetFont(ui->LableMessage, int(s * 65), 75);
    setWidgetFont(ui->label_title, int(s * 27), 50);
    move((W - w) / 2, (H - h) / 2);
}
