// The program's own modal message box: a frameless box with a title strip, three text
// lines and an OK button, sized from the screen width. It also serves as the About box.
// Every box deletes itself when it closes.
#pragma once

#include <QDialog>
#include <QSize>

namespace Ui {
class messageBox;
}

class messageBox : public QDialog
{
    Q_OBJECT
public:
    explicit messageBox(QWidget *parent = nullptr);
    ~messageBox() override;

    void setMessage(const QString &text);
    void setAboutInfo();

    // The maker's web address the About text links to; the build's setting
    // (TELVANO_MAKER_WEBSITE) unless replaced. Empty: the About text has no link line.
    static QString makerWebsite();
    static void setMakerWebsite(const QString &address);

    // w = 400, or a quarter of the screen width once that reaches 400; the height is w * 13 / 40.
    static QSize sizeForScreenWidth(int screenWidth);

private slots:
    void on_btn_close_clicked();

private:
    Ui::messageBox *ui;
};

// Runs the About box modally and returns the dialog's result.
int showAboutBox();

// Shows text in a box of its own, without a parent (the box's own flags would make it a
// child widget of any parent), and returns at once; the box deletes itself when closed.
void showTextBox(const QString &text);
