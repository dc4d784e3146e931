#include "ui/quorildevicelistview.h"

#include "core/discovery/desktop_mdns.h"
#include "ui/passworddialog.h"
#include "ui/quorildeviceitemwidget.h"
#include "ui/widgetfont.h"

#include <QDebug>
#include <QLabel>
#include <QResizeEvent>

// A batch larger than the list would add rows only to drop them again in the same merge.
static_assert(desktop_mdns::kMaxRecordsPerBatch <= QuorilDeviceListView::kMaxRows,
              "discovery hands on no more receivers at once than the list shows");

QuorilDeviceListView::QuorilDeviceListView(QWidget *parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::NoSelection);
    setStyleSheet(QStringLiteral("QListWidget::item { border-bottom: 1px solid #F0F0F0; }"));
    const int longSide = primaryScreenLongSide();
    if (longSide > 1920)
        m_rowHeight = int(longSide * 0.23 * 45 / 400);
    showEmptyView();
}

QuorilDeviceListView::~QuorilDeviceListView()
{
    delete m_passwordDialog;
}

void QuorilDeviceListView::updateDeviceList(const QList<DeviceInfo> *list)
{
    if (!list)
        return;
    QMutexLocker lock(&m_listMutex);
    for (const DeviceInfo &reported : *list) {
        if (m_emptyView) {
            m_emptyView->setParent(nullptr);
            m_emptyView->deleteLater();
            m_emptyView = nullptr;
        }
        ++m_reports;
        m_heard.insert(reported.ip, reported);
        const int row = rowOfAddress(reported.ip);
        if (row >= 0) {
            // The same address under another name or feature set: the row shows what it says now.
            if (!m_shown.at(row).isSameReceiver(reported)) {
                m_shown[row] = reported;
                if (auto *widget = qobject_cast<QuorilDeviceItemWidget *>(itemWidget(item(row))))
                    widget->setInfo(reported);
            }
            m_lastHeard[row] = m_reports;
            continue;
        }
        if (m_shown.size() >= kMaxRows)
            dropLongestUnheard();
        m_shown.append(reported);
        m_lastHeard.append(m_reports);
        addDevice(reported);
    }
}

int QuorilDeviceListView::rowOfAddress(const QString &ip) const
{
    for (int i = 0; i < m_shown.size(); ++i) {
        if (m_shown.at(i).ip == ip)
            return i;
    }
    return -1;
}

void QuorilDeviceListView::dropLongestUnheard()
{
    int oldest = 0;
    for (int i = 1; i < m_lastHeard.size(); ++i) {
        if (m_lastHeard.at(i) < m_lastHeard.at(oldest))
            oldest = i;
    }
    m_heard.remove(m_shown.at(oldest).ip);
    m_shown.removeAt(oldest);
    m_lastHeard.removeAt(oldest);
    removeDeviceRow(oldest);
}

void QuorilDeviceListView::purgeStaleDevices()
{
    for (int i = 0; i < m_shown.size();) {
        const auto heard = m_heard.constFind(m_shown.at(i).ip);
        if (heard != m_heard.constEnd() && heard->isSameReceiver(m_shown.at(i))) {
            ++i;
            continue;
        }
        m_shown.removeAt(i);
        m_lastHeard.removeAt(i);
        removeDeviceRow(i);
    }
    m_heard.clear();
    if (m_shown.isEmpty())
        showEmptyView();
}

void QuorilDeviceListView::showEmptyView()
{
    qDebug() << "QuorilDeviceListView::showEmptyView";
    if (m_emptyView)
        return;
    m_emptyView = new QLabel(this);
    m_emptyView->setAlignment(Qt::AlignCenter);
    m_emptyView->setStyleSheet(QStringLiteral("padding:20px"));
    setWidgetFont(m_emptyView, 19, 50);
    m_emptyView->setText(tr("Searching..."));
    m_emptyView->raise();
    m_emptyView->setWordWrap(true);
    m_emptyView->resize(size());
    m_emptyView->show();
}

void QuorilDeviceListView::addDevice(const DeviceInfo &info)
{
    auto *item = new QListWidgetItem();
    item->setSizeHint(QSize(m_rowHeight, m_rowHeight));
    auto *row = new QuorilDeviceItemWidget(this, info);
    connect(row, &QuorilDeviceItemWidget::connect_device, this, &QuorilDeviceListView::connect_device);
    addItem(item);
    setItemWidget(item, row);
}

void QuorilDeviceListView::removeDeviceRow(int row)
{
    // The view lets go of the row's widget (deleted later) when its item leaves the model.
    delete takeItem(row);
}

void QuorilDeviceListView::connect_device(QString ip, bool isWindows, QString name, bool needPassword)
{
    if (needPassword && !passwordAccepted(ip))
        return;
    emit connect_device_signal(ip, isWindows, name);
}

bool QuorilDeviceListView::passwordAccepted(const QString &ip)
{
    // The one place where a receiver's password is asked for and checked before the
    // connect request goes out; the dialog runs modally, centred over the list.
    if (!m_passwordDialog)
        m_passwordDialog = new PassWorddialog(nullptr);
    const QPoint centre = mapToGlobal(QPoint(width() / 2, height() / 2));
    m_passwordDialog->move(centre - QPoint(m_passwordDialog->width() / 2, m_passwordDialog->height() / 2));
    return m_passwordDialog->requestPassword(ip);
}

void QuorilDeviceListView::resizeEvent(QResizeEvent *event)
{
    QListWidget::resizeEvent(event);
    if (m_emptyView)
        m_emptyView->resize(size()); // the event carries the viewport's size, not the list's
}

QStringList QuorilDeviceListView::shownAddresses() const
{
    QStringList addresses;
    for (const DeviceInfo &device : m_shown)
        addresses << device.ip;
    return addresses;
}
