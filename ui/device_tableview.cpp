/*
 * Keeps a two-column table of receivers in step with repeated discovery reports. Each report
 * passes through addDevices, which notes the receivers as seen and then leaves, updates or appends
 * their rows; purgeUnseen later drops the rows not reported since the previous purge and starts a
 * new round. Row i of the model and entry i of m_shown describe the same receiver, so every
 * insertion and removal must change both.
 */
#include "ui/device_tableview.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QStandardItemModel>

namespace {

QStandardItem *centredItem(const QString &text)
{
    auto *item = new QStandardItem(text);
    item->setTextAlignment(Qt::AlignCenter);
    return item;
}

bool contains(const QList<DeviceInfo> &list, const DeviceInfo &device)
{
    for (const DeviceInfo &entry : list)
        if (entry.isSameReceiver(device))
            return true;
    return false;
}

} // namespace

device_tableview::device_tableview(QWidget *parent) : QTableView(parent)
{
    m_model = new QStandardItemModel(0, 2, this);
    m_model->setHorizontalHeaderItem(0, centredItem(QObject::tr("str_device")));
    m_model->setHorizontalHeaderItem(1, centredItem(QObject::tr("str_ipaddress")));
    setModel(m_model);
    horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    horizontalHeader()->setHighlightSections(false);
    const QScreen *screen = QGuiApplication::primaryScreen();
    const int width = columnWidth(screen ? screen->geometry().width() : 0);
    setColumnWidth(0, width);
    setColumnWidth(1, width);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    verticalHeader()->hide();
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

device_tableview::~device_tableview() = default;

// Splits a quarter of the screen, but at least 400 pixels, into two equal columns after taking off
// 36: a width of 1920 gives (480 - 36) / 2 = 222, and with no screen the result is 182.
int device_tableview::columnWidth(int screenWidth)
{
    const int c = qMax(screenWidth / 4, 400);
    return (c - 36) / 2;
}

// The pointer must refer to a QList<DeviceInfo>, since the cast cannot check it; the list is only
// read, and null is ignored.
void device_tableview::addDevices(void *list)
{
    if (!list)
        return;
    const auto &devices = *static_cast<const QList<DeviceInfo> *>(list);
    bool firstRow = false;
    {
        QMutexLocker lock(&m_lock);
        for (const DeviceInfo &device : devices) {
            // Noted even when the row already exists, otherwise the next purge would remove a
            // receiver that is still answering.
            if (!contains(m_reported, device))
                m_reported.append(device);
            if (contains(m_shown, device))
                continue;
            if (updateRow(device))
                continue;
            m_model->appendRow({centredItem(device.name), centredItem(device.ip)});
            m_shown.append(device);
            // Without a current row the top one is selected; selectRow does not emit clicked, so
            // the signal is sent by hand below.
            if (!currentIndex().isValid()) {
                selectRow(0);
                setFocus(Qt::OtherFocusReason);
                firstRow = true;
            }
        }
    }
    // Outside the lock: a listener may well ask the table about its rows.
    if (firstRow)
        emit clicked(m_model->index(0, 0));
}

// A receiver known at this address under another name, or with other features.
bool device_tableview::updateRow(const DeviceInfo &device)
{
    int index = -1;
    bool nameChanged = false;
    for (int i = 0; i < m_shown.size(); ++i) {
        const DeviceInfo &entry = m_shown.at(i);
        if (entry.ip != device.ip)
            continue;
        if (entry.name != device.name) {
            index = i;
            nameChanged = true;
        } else if (entry.feature != device.feature) {
            index = i;
        }
    }
    if (index < 0)
        return false;
    m_shown[index] = device;
    if (nameChanged) {
        // Read before setItem replaces the item, so that the selection can be put back on the
        // renamed row.
        const bool current = currentIndex().isValid() && currentIndex().row() == index;
        m_model->setItem(index, 0, centredItem(device.name));
        if (current)
            selectRow(index);
    }
    return true;
}

void device_tableview::purgeUnseen()
{
    QMutexLocker lock(&m_lock);
    // Runs from the end so that a removal does not shift the rows still to be checked.
    for (int i = m_shown.size() - 1; i >= 0; --i) {
        if (!contains(m_reported, m_shown.at(i))) {
            m_shown.removeAt(i);
            m_model->removeRow(i);
        }
    }
    m_reported.clear();
}

void device_tableview::clearDevices()
{
    QMutexLocker lock(&m_lock);
    m_shown.clear();
    m_model->removeRows(0, m_model->rowCount());
}

bool device_tableview::hasDevices()
{
    QMutexLocker lock(&m_lock);
    return m_model->rowCount() > 0;
}

int device_tableview::deviceCount() const
{
    return m_model->rowCount();
}

std::optional<DeviceInfo> device_tableview::currentDevice() const
{
    const QModelIndex current = currentIndex();
    // While rows are being removed, m_shown is already shorter than the model, so a valid index
    // can lie past its end.
    if (!current.isValid() || current.row() >= m_shown.size())
        return std::nullopt;
    return m_shown.at(current.row());
}
