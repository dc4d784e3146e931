// A two-column table of discovered receivers (name, address): merges the
// lists discovery reports, updates a row when a receiver's name or features
// change, and drops receivers not reported between two purges.
#pragma once

#include "core/discovery/deviceinfo.h"

#include <QList>
#include <QMutex>
#include <QTableView>

#include <optional>

class QStandardItemModel;

class device_tableview : public QTableView
{
    Q_OBJECT
public:
    explicit device_tableview(QWidget *parent = nullptr);
    ~device_tableview() override;

    // Drops every shown receiver not reported since the last purge, then
    // starts a new reporting period.
    void purgeUnseen();
    // Empties the table; the current reporting period goes on.
    void clearDevices();
    bool hasDevices();
    int deviceCount() const;
    // The receiver of the current row, or none.
    std::optional<DeviceInfo> currentDevice() const;

    // Each column's width for a primary screen of that width.
    static int columnWidth(int screenWidth);

public slots:
    // list: a QList<DeviceInfo>*, which stays the caller's; it is only read.
    void addDevices(void *list);

private:
    bool updateRow(const DeviceInfo &device);

    QStandardItemModel *m_model = nullptr;
    QList<DeviceInfo> m_shown;    // entry i is row i
    QList<DeviceInfo> m_reported; // since the last purge, each once
    QMutex m_lock;
};
