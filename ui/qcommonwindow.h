// Base of the main window: a frameless window gets dragged by a left-button press
// anywhere on its surface, and a tray icon with a small menu keeps the program
// reachable while the window is hidden. Subclasses make the window frameless and
// supply the About box and the update check.
#pragma once

#include <QMainWindow>
#include <QSystemTrayIcon>

class QAction;
class QMenu;
class QMouseEvent;

class QCommonWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit QCommonWindow(QWidget *parent = nullptr);
    ~QCommonWindow() override;

protected slots:
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void systemTrayIconActivated(QSystemTrayIcon::ActivationReason reason);

public slots:
    virtual void showAbout() = 0;
    virtual void checkUpdate() = 0;

private:
    QSystemTrayIcon *mTrayIcon;
    QMenu *mTrayMenu;
    QAction *mOpenAction;
    QAction *mExitAction;
    QAction *mAboutAction;
    QAction *mUpdateAction;
    bool mDragging = false;
    int mDragOffsetX = 0;
    int mDragOffsetY = 0;
};
