// The receiver list: one row per receiver that answers discovery, a row updated
// in place when its receiver changes name or features, dropped when it falls
// silent, and a "Searching devices..." notice while the list is empty. Any host on
// the LAN can answer discovery, from as many addresses as it likes: the rows are
// capped, and once the list is full the rows it has are kept ahead of new addresses
// (which get in as purges free rows), so a flood cannot push a real receiver out.
// A merge changes at most kRowChangesPerPass rows (fewer once kPassBudgetMs have
// gone); the rest follow in later passes of the event loop, so the window answers
// between them.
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
    static constexpr int kRowChangesPerPass = 8;
    static constexpr int kPassBudgetMs = 16;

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
    // Row changes merged but not made yet.
    int pendingChanges() const { return m_pendingOrder.size() + m_dropping.size(); }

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
    void queueChange(const DeviceInfo &info, bool newRow);
    void forgetChange(const QString &ip);
    // Makes up to kRowChangesPerPass of the pending row changes; asks for another
    // pass when some are left.
    void applyPendingChanges();

    QLabel *m_emptyView = nullptr;
    PassWorddialog *m_passwordDialog = nullptr; // no parent: a dialog of its own
    QList<DeviceInfo> m_shown; // one entry per row, in row order
    QMutex m_listMutex;
    // What each address said last since the previous purge; a row stays while its
    // own record is here. Keyed by address, so a host that keeps changing its name
    // holds one entry, not one per name; only rows and admitted addresses have one.
    QHash<QString, DeviceInfo> m_heard;
    // Row changes waiting for a pass, by address, in the order they first came: a
    // newer report for the same address replaces the waiting one.
    QHash<QString, DeviceInfo> m_pending;
    QStringList m_pendingOrder;
    int m_pendingNewRows = 0; // entries of m_pending for addresses without a row
    QStringList m_dropping;   // rows the last purge found silent, still to be removed
    bool m_passAsked = false;
    int m_rowHeight = 50;
};
