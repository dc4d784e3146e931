// The preview's side toolbar that slides in from the right edge: turns a click
// on one of its five buttons into a menu id for the preview window.
#pragma once

#include <QWidget>

namespace Ui {
class desktop_preview_toolbar;
}

class desktop_preview_toolbar : public QWidget
{
    Q_OBJECT
public:
    enum MenuId { Back = 1, Home = 2, BoardPage = 4, Close = 8, Mirror = 16 };
    // What the mode buttons show: the board pages button, the mirror button, or neither.
    enum Mode { ModeBoardButton = 4, ModeMirrorButton = 16, ModeNoButton = 32 };

    explicit desktop_preview_toolbar(QWidget *parent = nullptr);
    ~desktop_preview_toolbar() override;

    void setMode(int mode);

signals:
    void onMenuClicked(int hint);

public slots:
    void onClicked();

private:
    Ui::desktop_preview_toolbar *ui;
};
