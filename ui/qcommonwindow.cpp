/*
 * Keeps the window reachable through a tray icon and lets the mouse drag it. The constructor wires
 * the menu's actions to their slots. A press, its moves and the release share mDragging and the
 * offset between the pointer and the window's corner.
 */
#include "ui/qcommonwindow.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>

QCommonWindow::QCommonWindow(QWidget *parent) : QMainWindow(parent)
{
    mOpenAction = new QAction(tr("str_open"), this);
    connect(mOpenAction, SIGNAL(triggered()), this, SLOT(showNormal()));

    mExitAction = new QAction(tr("str_exit"), this);
    connect(mExitAction, SIGNAL(triggered()), qApp, SLOT(quit()));

    mAboutAction = new QAction(tr("str_about"), this);
    // showAbout is pure virtual here; it is called when the action fires, by then on the complete
    // subclass object.
    connect(mAboutAction, SIGNAL(triggered()), this, SLOT(showAbout()));

    // Reachable through the slot only; the menu does not offer it.
    mUpdateAction = new QAction(tr("str_update"), this);
    connect(mUpdateAction, SIGNAL(triggered()), this, SLOT(checkUpdate()));

    mTrayMenu = new QMenu(this);
    mTrayMenu->addAction(mAboutAction);
    mTrayMenu->addSeparator();
    mTrayMenu->addAction(mOpenAction);
    mTrayMenu->addSeparator();
    mTrayMenu->addAction(mExitAction);

    mTrayIcon = new QSystemTrayIcon(this);
    mTrayIcon->setContextMenu(mTrayMenu);
    mTrayIcon->setToolTip(tr("Quoril"));
    mTrayIcon->setIcon(QIcon(QStringLiteral(":/res/res/icon.png")));
    mTrayIcon->show();

    connect(mTrayIcon, SIGNAL(activated(QSystemTrayIcon::ActivationReason)), this,
            SLOT(systemTrayIconActivated(QSystemTrayIcon::ActivationReason)));
}

QCommonWindow::~QCommonWindow()
{
    // Hidden at once so that no stale icon stays in the notification area.
    mTrayIcon->hide();
    mTrayIcon->deleteLater();
}

void QCommonWindow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    mDragging = true;
    // Both points are in screen coordinates. A press at (500,300) on a window at (420,260) keeps
    // (80,40); a move to (510,320) then puts the window at (430,280).
    const QPoint offset = event->globalPos() - pos();
    mDragOffsetX = offset.x();
    mDragOffsetY = offset.y();
    event->accept();
}

void QCommonWindow::mouseMoveEvent(QMouseEvent *event)
{
    // No button held means the release got lost: the window stays where it is.
    if (!mDragging || event->buttons() == Qt::NoButton)
        return;
    move(event->globalPos() - QPoint(mDragOffsetX, mDragOffsetY));
    event->accept();
}

void QCommonWindow::mouseReleaseEvent(QMouseEvent *)
{
    mDragging = false;
}

void QCommonWindow::systemTrayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        // A minimized window is not hidden, so a click on the icon hides it and the next one
        // restores it.
        if (isHidden())
            showNormal();
        else
            hide();
        break;
    case QSystemTrayIcon::DoubleClick:
        // This only shows, so where a Trigger arrives first and hides the window, the double click
        // brings it back.
        if (isHidden())
            showNormal();
        break;
    default:
        break;
    }
}
