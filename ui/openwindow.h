// The drawing overlay's open button: a small frameless window that hides
// itself when clicked and asks the overlay to come back.
#pragma once

#include <QDialog>

namespace Ui {
class OpenWindow;
}
class DrawWindow;

class OpenWindow : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kWindowFlags = 0x4080B;

    explicit OpenWindow(DrawWindow *owner);
    ~OpenWindow() override;

    // The side of the square window on a primary screen of that full width.
    static int sideFor(int screenWidth);

    Ui::OpenWindow *form() const { return ui; }

signals:
    void SignalClick();

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void on_pushButton_clicked();

private:
    Ui::OpenWindow *ui;
    DrawWindow *m_owner = nullptr;
};
