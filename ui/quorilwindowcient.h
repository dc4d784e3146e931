// The sender's main window, for now its frame only: frameless and on top, a title
// strip with the icon, the title and the minimise and close buttons above the body.
#pragma once

#include "ui/qcommonwindow.h"

class QLabel;
class QPushButton;
class QStackedWidget;

class QuorilWindowCient : public QCommonWindow
{
    Q_OBJECT
public:
    explicit QuorilWindowCient(QWidget *parent = nullptr);
    ~QuorilWindowCient() override;

    void showWindow();

public slots:
    void showAbout() override;
    void checkUpdate() override;

private:
    void buildFrame();
    void applyScale();

    QWidget *mTitleStrip = nullptr;
    QLabel *mIcon = nullptr;
    QLabel *mWindowTitle = nullptr;
    QPushButton *mMinButton = nullptr;
    QPushButton *mCloseButton = nullptr;
    QStackedWidget *mPages = nullptr;
};
