// The receiver list: one row per receiver that answers discovery, a row updated
// in place when its receiver changes name or features, dropped when it falls
// silent, and a "Searching devices..." notice while the list is empty. Any host on
// the LAN can answer discovery, so the rows are capped: a new address beyond the
// cap takes the place of the row heard from longest ago.
#pragma once

#include "core/discovery/deviceinfo.h"

#include <QHash>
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
    static constexpr int kMaxRows = 100;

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
    int rowOfAddress(const QString &ip) const;
    void dropLongestUnheard();

    QLabel *m_emptyView = nullptr;
    PassWorddialog *m_passwordDialog = nullptr; // no parent: a dialog of its own
    QList<DeviceInfo> m_shown; // one entry per row, in row order
    QList<quint64> m_lastHeard; // beside m_shown: the report that last named the row
    quint64 m_reports = 0;
    QMutex m_listMutex;
    // What each address said last since the previous purge; a row stays while its
    // own record is here. Keyed by address, so a host that keeps changing its name
    // holds one entry, not one per name.
    QHash<QString, DeviceInfo> m_heard;
    int m_rowHeight = 50;
};
