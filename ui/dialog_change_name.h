// The rename dialog: asks for the sender's display name and stores an accepted one.
#pragma once

#include <QDialog>

namespace Ui {
class Dialog_change_name;
}

class Dialog_change_name : public QDialog
{
    Q_OBJECT

public:
    explicit Dialog_change_name(QWidget *parent = nullptr);
    ~Dialog_change_name() override;

    // Puts the stored name into the field and gives it the focus; does not show the dialog.
    void loadName();

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void on_btn_cancel_clicked();
    void on_btn_close_clicked();
    void on_btn_ok_clicked();

private:
    Ui::Dialog_change_name *ui;
};
