// One row of the receiver list: the receiver's name, its address and a Connect button.
#pragma once

#include "core/discovery/deviceinfo.h"

#include <QWidget>

namespace Ui {
class QuorilDeviceItemWidget;
}

class QuorilDeviceItemWidget : public QWidget
{
    Q_OBJECT
public:
    QuorilDeviceItemWidget(QWidget *parent, const DeviceInfo &info);
    ~QuorilDeviceItemWidget() override;

    // The receiver at this row's address now says this about itself.
    void setInfo(const DeviceInfo &info);
    const DeviceInfo &info() const { return m_info; }

signals:
    // address, runs the Windows receiver software, name, needs a password
    void connect_device(QString ip, bool isWindows, QString name, bool needPassword);

private slots:
    void on_btnConnect_clicked();

private:
    Ui::QuorilDeviceItemWidget *ui;
    DeviceInfo m_info;
    float m_scale = 1.0f;
    int m_nameWidth = 140;
};
