#include "ui/quorildeviceitemwidget.h"

#include "ui/elidedtext.h"
#include "ui/widgetfont.h"
#include "ui_quorildeviceitemwidget.h"

#include <QFontMetrics>

namespace {

// Feature bits the receiver announces in its discovery reply.
constexpr quint32 kFeatureWindowsReceiver = 1u << 9;
constexpr quint32 kFeaturePassword = 1u << 6;

} // namespace

QuorilDeviceItemWidget::QuorilDeviceItemWidget(QWidget *parent, const DeviceInfo &info)
    : QWidget(parent), ui(new Ui::QuorilDeviceItemWidget), m_info(info)
{
    ui->setupUi(this);

    const int longSide = primaryScreenLongSide();
    if (longSide > 1920) {
        const double x = longSide * 0.23;
        m_nameWidth = int(x * 140 / 440);
        m_scale = float(x / 440);
    }
    setWidgetFont(ui->btnConnect, int(m_scale * 17), 50);
    setWidgetFont(ui->ip, int(m_scale * 19), 50);
    setWidgetFont(ui->name, int(m_scale * 19), 50);

    // Names and addresses come from the network: never let them be read as markup.
    ui->name->setTextFormat(Qt::PlainText);
    ui->ip->setTextFormat(Qt::PlainText);
    ui->btnConnect->setText(tr("str_connect"));
    setInfo(info);
}

void QuorilDeviceItemWidget::setInfo(const DeviceInfo &info)
{
    m_info = info;
    ui->name->setText(QFontMetrics(ui->name->font()).elidedText(m_info.name, Qt::ElideRight, m_nameWidth));
    // Elided or not, the whole name is a hover away.
    ui->name->setToolTip(elidedtext::plainToolTip(m_info.name));
    ui->ip->setText(m_info.ip);
}

QuorilDeviceItemWidget::~QuorilDeviceItemWidget()
{
    delete ui;
}

void QuorilDeviceItemWidget::on_btnConnect_clicked()
{
    // A feature text that is not hexadecimal asks for nothing.
    bool ok = false;
    quint32 features = m_info.feature.toUInt(&ok, 16);
    if (!ok)
        features = 0;
    emit connect_device(m_info.ip, (features & kFeatureWindowsReceiver) != 0, m_info.name,
                        (features & kFeaturePassword) != 0);
}
