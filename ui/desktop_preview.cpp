/*
 * Runs two workers for one receiver: an image loader whose pictures end up in the label, and an
 * event helper that gets this window's mouse events. startPreview creates whichever is absent and
 * stopPreview stops and destroys both, so a null pointer means that worker is not running. A
 * generation number ties each picture to the loader that fetched it. The full-screen flag is kept
 * apart from the workers and picks the button's style.
 */
#include "ui/desktop_preview.h"
#include "ui_desktop_preview.h"

#include "core/preview/desktop_eventhelper.h"
#include "core/preview/imageloader.h"
#include "logging/logger.h"
#include "platform/screen.h"
#include "ui/preview_image.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

namespace {

const QString kWindowedStyle = QStringLiteral("QPushButton#btn_resize {border-image: url(:/res/menu_fullscreen.png);}");
const QString kFullScreenStyle = QStringLiteral("QPushButton#btn_resize {border-image: url(:/res/menu_normal.png);}");

} // namespace

desktop_preview::desktop_preview(QWidget *parent) : QWidget(parent), ui(new Ui::desktop_preview)
{
    ui->setupUi(this);
    // With this policy the size of a received picture does not drive the size of the label or the
    // window.
    ui->imageLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);

    m_resizeButton = new QPushButton(this);
    m_resizeButton->setObjectName(QStringLiteral("btn_resize"));
    m_resizeButton->setFixedSize(kButtonSide, kButtonSide);
    // The first resize event puts the style that matches the state.
    m_resizeButton->setStyleSheet(kFullScreenStyle);
    m_resizeButton->raise();
    connect(m_resizeButton, SIGNAL(clicked(bool)), this, SLOT(toggleFullscreen()));

    showNormalWindow();

    // Moves are forwarded with no button held, too.
    setMouseTracking(true);
    // Qt tracks the mouse per widget, so the label needs this as well as the window.
    ui->imageLabel->setMouseTracking(true);
}

desktop_preview::~desktop_preview()
{
    // Both workers end before the form is deleted, because showImage writes to its label.
    if (m_imageLoader)
        m_imageLoader->stop();
    if (m_eventHelper)
        m_eventHelper->stop();
    m_imageLoader.reset();
    m_eventHelper.reset();
    delete ui;
}

void desktop_preview::showNormalWindow()
{
    const platform::ScreenSize screen = platform::screen().primarySize();
    // On a 1920 x 1080 screen the window's corner lands at (480, 270).
    setGeometry((screen.width - kWidth) / 2, (screen.height - kHeight) / 2, kWidth, kHeight);
}

bool desktop_preview::isPreviewing() const
{
    return m_imageLoader != nullptr;
}

void desktop_preview::startPreview(const QString &ip)
{
    if (!m_imageLoader) {
        m_imageLoader = std::make_unique<ImageLoader>(ip);
        // The first loader gets 1 and stopping it makes the counter 2, so a picture of the first
        // one that is still queued no longer matches. The next loader gets 3.
        const quint64 generation = ++m_fetchGeneration;
        connect(m_imageLoader.get(), &ImageLoader::imageLoadSuccess, this, [this, generation](const QByteArray &data) {
            if (generation == m_fetchGeneration)
                showImage(data);
        });
        m_imageLoader->start();
    }
    if (!m_eventHelper) {
        m_eventHelper = std::make_unique<desktop_eventhelper>(ip);
        m_eventHelper->start();
    }
    showNormal();
    QLOG_DEBUG() << "desktop_preview::startPreview";
}

void desktop_preview::stopPreview()
{
    // The loader goes before the "Loading..." text is set, and the counter moves on, so no late
    // picture replaces that text.
    if (m_imageLoader) {
        m_imageLoader->stop();
        m_imageLoader.reset();
        ++m_fetchGeneration;
    }
    if (m_eventHelper) {
        m_eventHelper->stop();
        m_eventHelper.reset();
    }
    hide();
    ui->imageLabel->setText(tr("Loading..."));
    QLOG_DEBUG() << "desktop_preview::stopPreview";
}

void desktop_preview::showImage(const QByteArray &data)
{
    if (!m_imageLoader)
        return;
    // The receiver's data: only JPEG or PNG within the size caps is decoded.
    const QImage image = previewimage::decode(data);
    if (image.isNull())
        return;
    ui->imageLabel->setPixmap(QPixmap::fromImage(image));
}

void desktop_preview::mousePressEvent(QMouseEvent *event)
{
    if (m_eventHelper)
        m_eventHelper->writeMousePressMessage(this, event);
}

void desktop_preview::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_eventHelper)
        m_eventHelper->writeMouseReleaseMessage(this, event);
}

void desktop_preview::mouseMoveEvent(QMouseEvent *event)
{
    if (m_eventHelper)
        m_eventHelper->writeMouseMoveMessage(this, event);
}

void desktop_preview::styleResizeButton()
{
    m_resizeButton->setStyleSheet(m_fullScreen ? kFullScreenStyle : kWindowedStyle);
    m_resizeButton->raise();
}

void desktop_preview::resizeEvent(QResizeEvent *event)
{
    // At a width of 960 the button starts at 918; being 32 wide, it leaves 10 pixels to the right
    // edge.
    m_resizeButton->move(width() - kButtonRightOffset, kButtonTop);
    styleResizeButton();
    QWidget::resizeEvent(event);
}

void desktop_preview::toggleFullscreen()
{
    if (m_fullScreen) {
        // The flag changes before the window does, since a resize event during the switch reads it
        // to choose the button's style.
        m_fullScreen = false;
        showNormal();
        // The window manager restores the old geometry first; centre it afterwards.
        QTimer::singleShot(kRecentreDelayMs, this, &desktop_preview::showNormalWindow);
    } else {
        m_fullScreen = true;
        showFullScreen();
    }
    styleResizeButton();
}

void desktop_preview::closeButtonEvent(bool)
{
    close();
}

void desktop_preview::closeEvent(QCloseEvent *event)
{
    stopPreview();
    // The window is only hidden: the next start shows it again.
    event->ignore();
}
