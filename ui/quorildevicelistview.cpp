#include "ui/quorildevicelistview.h"

#include "core/discovery/desktop_mdns.h"
#include "ui/passworddialog.h"
#include "ui/quorildeviceitemwidget.h"
#include "ui/widgetfont.h"

#include <QDebug>
#include <QLabel>
#include <QResizeEvent>
#include <QElapsedTimer>
#include <QTimer>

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
        const int row = rowOfAddress(reported.ip);
        if (row >= 0) {
            m_heard.insert(reported.ip, reported);
            // The same address under another name or feature set: the row shows what it says now.
            if (!m_shown.at(row).isSameReceiver(reported))
                queueChange(reported, false);
            else
                forgetChange(reported.ip);
            continue;
        }
        if (m_pending.contains(reported.ip)) {
            m_heard.insert(reported.ip, reported);
            queueChange(reported, true);
            continue;
        }
        // A full list keeps the rows it has: a new address waits for a purge to free one.
        if (m_shown.size() + m_pendingNewRows >= kMaxRows)
            continue;
        m_heard.insert(reported.ip, reported);
        queueChange(reported, true);
    }
    applyPendingChanges();
}

void QuorilDeviceListView::queueChange(const DeviceInfo &info, bool newRow)
{
    auto waiting = m_pending.find(info.ip);
    if (waiting != m_pending.end()) {
        *waiting = info;
        return;
    }
    m_pending.insert(info.ip, info);
    m_pendingOrder.append(info.ip);
    if (newRow)
        ++m_pendingNewRows;
}

void QuorilDeviceListView::forgetChange(const QString &ip)
{
    if (m_pending.remove(ip) > 0)
        m_pendingOrder.removeOne(ip);
}

void QuorilDeviceListView::applyPendingChanges()
{
    // A row's widget costs the most: a pass also ends once it has taken its time.
    QElapsedTimer pass;
    pass.start();
    const auto passLeft = [&](int changes) {
        return changes < kRowChangesPerPass && (changes == 0 || pass.elapsed() < kPassBudgetMs);
    };
    int changes = 0;
    // Rows the last purge found silent go first.
    for (; passLeft(changes) && !m_dropping.isEmpty(); ++changes) {
        const QString ip = m_dropping.takeFirst();
        forgetChange(ip);
        const int row = rowOfAddress(ip);
        if (row < 0)
            continue;
        m_shown.removeAt(row);
        removeDeviceRow(row);
    }
    for (; passLeft(changes) && !m_pendingOrder.isEmpty(); ++changes) {
        const QString ip = m_pendingOrder.takeFirst();
        const DeviceInfo info = m_pending.take(ip);
        const int row = rowOfAddress(ip);
        if (row >= 0) {
            m_shown[row] = info;
            if (auto *widget = qobject_cast<QuorilDeviceItemWidget *>(itemWidget(item(row))))
                widget->setInfo(info);
            continue;
        }
        --m_pendingNewRows;
        m_shown.append(info);
        addDevice(info);
    }
    if (m_pendingOrder.isEmpty() && m_dropping.isEmpty()) {
        if (m_shown.isEmpty() && !m_emptyView)
            showEmptyView();
        return;
    }
    if (m_passAsked)
        return;
    m_passAsked = true;
    QTimer::singleShot(0, this, [this] {
        QMutexLocker lock(&m_listMutex);
        m_passAsked = false;
        applyPendingChanges();
    });
}

int QuorilDeviceListView::rowOfAddress(const QString &ip) const
{
    for (int i = 0; i < m_shown.size(); ++i) {
        if (m_shown.at(i).ip == ip)
            return i;
    }
    return -1;
}

void QuorilDeviceListView::purgeStaleDevices()
{
    for (const DeviceInfo &shown : qAsConst(m_shown)) {
        const auto heard = m_heard.constFind(shown.ip);
        // A row whose new name still waits for its pass was heard all the same.
        if (heard != m_heard.constEnd() && (heard->isSameReceiver(shown) || m_pending.contains(shown.ip)))
            continue;
        if (!m_dropping.contains(shown.ip))
            m_dropping.append(shown.ip);
    }
    m_heard.clear();
    applyPendingChanges();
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
    // Polished now, within the pass that adds it: a hidden list would otherwise polish
    // every row at once when it is shown again.
    row->ensurePolished();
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
