// The receiver list: one row per receiver that answers discovery, rows replaced
// when a receiver changes, dropped when it falls silent, and a "Searching
// devices..." notice while the list is empty.
#pragma once

#include "core/discovery/deviceinfo.h"

#include <QList>
#include <QListWidget>
#include <QMutex>
#include <QStringList>

class QLabel;
class PassWorddialog;

class QuorilDeviceListView : public QListWidget
{
    Q_OBJECT
public:
    explicit QuorilDeviceListView(QWidget *parent = nullptr);
    ~QuorilDeviceListView() override;

    // Merges one batch from discovery. The list stays the caller's.
    void updateDeviceList(const QList<DeviceInfo> *list);
    // Drops the receivers not heard since the previous purge.
    void purgeStaleDevices();
    void showEmptyView();
    void addDevice(const DeviceInfo &info);
    // The addresses of the receivers the list shows now.
    QStringList shownAddresses() const;
    // The "Searching devices..." notice while the list is empty, else null.
    QLabel *emptyView() const { return m_emptyView; }

signals:
    void connect_device_signal(QString ip, bool isWindows, QString name);

public slots:
    void connect_device(QString ip, bool isWindows, QString name, bool needPassword);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    bool passwordAccepted(const QString &ip);
    void removeDeviceRow(int row);

    QLabel *m_emptyView = nullptr;
    PassWorddialog *m_passwordDialog = nullptr; // no parent: a dialog of its own
    QList<DeviceInfo> m_shown; // one entry per row, in row order
    QMutex m_listMutex;
    QList<DeviceInfo> m_heard; // reported since the previous purge, without repeats
    int m_rowHeight = 50;
};
