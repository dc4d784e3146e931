/*
 * Loads one page picture and paints it as a button. load() starts the download, getPagesSuccess
 * hands the bytes to a decoder, and decoded() stores the pixmap, repaints and emits loadEnded; a
 * failed download emits it directly. The decode ticket lets a new load or the destructor drop a
 * decode still under way. Growing well past a reduced picture asks for another load.
 */
#include "ui/desktop_preview_image_item.h"
#include "ui_desktop_preview_image_item.h"

#include "logging/logger.h"
#include "ui/desktop_preview_httputil.h"
#include "ui/page_decoder.h"

#include <QMetaMethod>
#include <QPainter>
#include <QResizeEvent>

#include <utility>

desktop_preview_image_item::desktop_preview_image_item(QWidget *parent)
    : QPushButton(parent), ui(new Ui::desktop_preview_image_item), m_http(new desktop_preview_httputil(this))
{
    ui->setupUi(this);
    connect(m_http, SIGNAL(onSuccess(QByteArray)), this, SLOT(getPagesSuccess(QByteArray)));
    connect(m_http, SIGNAL(onFailed()), this, SLOT(getPagesFailed()));
    connect(this, SIGNAL(clicked()), this, SLOT(onPressed()));
    connect(ui->checkBox, SIGNAL(clicked(bool)), this, SLOT(boxChecked(bool)));
    ui->checkBox->hide();
}

desktop_preview_image_item::~desktop_preview_image_item()
{
    // The callback uses this item, so a pending decode is dropped first. The pointer is null if a
    // shared decoder was destroyed earlier.
    if (m_decoder)
        m_decoder->cancel(m_decodeTicket);
    delete ui;
}

PageDecoder *desktop_preview_image_item::decoder()
{
    // A decoder that was set wins; otherwise one is created on first need and kept for later
    // loads.
    if (m_decoder)
        return m_decoder;
    if (!m_ownDecoder)
        m_ownDecoder = std::make_unique<PageDecoder>();
    m_decoder = m_ownDecoder.get();
    return m_decoder;
}

void desktop_preview_image_item::setUrl(const QString &url)
{
    setPageUrl(url);
    load();
}

void desktop_preview_image_item::load()
{
    m_reloadAsked = false;
    // A decode of the previous load must not report after this point. The request itself is
    // replaced by get(), and the old picture stays visible until a new result comes.
    if (m_decoder)
        m_decoder->cancel(std::exchange(m_decodeTicket, 0));
    m_http->get(m_url);
    update();
}

QString desktop_preview_image_item::fileName() const
{
    return m_url.split(QLatin1Char('/')).last();
}

bool desktop_preview_image_item::isChecked() const
{
    return ui->checkBox->isChecked();
}

bool desktop_preview_image_item::isCheckBoxVisible() const
{
    return !ui->checkBox->isHidden();
}

void desktop_preview_image_item::setCheckBoxVisible(bool visible)
{
    ui->checkBox->setVisible(visible);
    ui->checkBox->setChecked(false);
    m_boxState = false;
    update();
}

void desktop_preview_image_item::onPressed()
{
    if (ui->checkBox->isHidden()) {
        emit onClicked();
        return;
    }
    // While the check box shows, a click on the picture toggles it. setChecked() does not emit
    // clicked(), so m_boxState is set by hand.
    const bool checked = !ui->checkBox->isChecked();
    ui->checkBox->setChecked(checked);
    m_boxState = checked;
}

void desktop_preview_image_item::getPagesSuccess(QByteArray data)
{
    // Decoded away from the GUI thread, for the size the item has now.
    const QSize shown = size() * devicePixelRatioF();
    m_decodeTicket = decoder()->submit(data, shown, this, [this](const PageDecoder::Result &result) {
        decoded(result.image, result.original);
    });
}

void desktop_preview_image_item::decoded(const QImage &image, const QSize &original)
{
    m_decodeTicket = 0;
    // A null image counts as not reduced, so resizing asks for no reload, and paintEvent shows the
    // loading text again.
    m_reduced = !image.isNull() && image.size() != original;
    m_image = QPixmap::fromImage(image);
    update();
    emit loadEnded();
}

void desktop_preview_image_item::getPagesFailed()
{
    QLOG_DEBUG() << "Load image failed.";
    emit loadEnded();
}

void desktop_preview_image_item::resizeEvent(QResizeEvent *event)
{
    QPushButton::resizeEvent(event);
    // A quarter larger than what is kept looks blurred; smaller is drawn scaled down.
    const QSize shown = size() * devicePixelRatioF();
    // Either side is enough: with 400 pixels kept, 500 is still accepted and 501 asks for a
    // reload. m_reloadAsked holds back further requests until load() clears it.
    if (m_reduced && !m_reloadAsked &&
        (shown.width() * 4 > m_image.width() * 5 || shown.height() * 4 > m_image.height() * 5)) {
        m_reloadAsked = true;
        // In a grid, the grid decides when; on its own, the item loads again now.
        if (isSignalConnected(QMetaMethod::fromSignal(&desktop_preview_image_item::reloadWanted)))
            emit reloadWanted();
        else
            load();
    }
}

void desktop_preview_image_item::boxChecked(bool checked)
{
    m_boxState = checked;
}

void desktop_preview_image_item::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (m_image.isNull()) {
        painter.drawText(QRect(0, 0, width() - 1, height() - 1), Qt::AlignCenter, tr("Loading..."));
        return;
    }
    painter.drawPixmap(QRect(0, 0, width(), height()), m_image);
}
