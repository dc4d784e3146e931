#include "ui/desktop_preview_image_item.h"
#include "ui_desktop_preview_image_item.h"

#include "logging/logger.h"
#include "ui/desktop_preview_httputil.h"
#include "ui/preview_image.h"

#include <QPainter>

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
    delete ui;
}

void desktop_preview_image_item::setUrl(const QString &url)
{
    m_url = url;
    m_http->get(url);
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
    const bool checked = !ui->checkBox->isChecked();
    ui->checkBox->setChecked(checked);
    m_boxState = checked;
}

void desktop_preview_image_item::getPagesSuccess(QByteArray data)
{
    m_image = QPixmap::fromImage(previewimage::decode(data));
    update();
}

void desktop_preview_image_item::getPagesFailed()
{
    QLOG_DEBUG() << "Load image failed.";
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
