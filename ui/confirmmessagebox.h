// A yes/no question in a small frameless box kept above every other window. It is
// shown without an event loop of its own: the answer comes through finished()
// (QDialog::Accepted for OK; Rejected for Cancel, the close button or Escape).
#pragma once

#include <QDialog>

namespace Ui {
class ConfirmMessagebox;
}

class ConfirmMessagebox : public QDialog
{
    Q_OBJECT

public:
    explicit ConfirmMessagebox(QWidget *parent = nullptr);
    ~ConfirmMessagebox() override;

    // Shows the question modally and returns at once.
    void ask(const QString &question);

private slots:
    void on_btn_ok_clicked();
    void on_btn_cancel_clicked();
    void on_btn_close_clicked();

private:
    Ui::ConfirmMessagebox *ui;
};
