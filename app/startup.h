// The parts of start-up that main() hands to helpers, and showMessage, the modal
// message function of the user interface.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class QWidget;

// Turns Qt's polling of the network configurations off; must run before the first
// network access.
void turnOffNetworkPolling();

// Points fontconfig at the fonts.conf beside the program unless FONTCONFIG_FILE is set;
// must run before the application object exists.
void useFontConfigBesideProgram();

// Applies the style sheet ":/res/<name>.css" (empty when missing) and the palette.
void loadStyle(const QString &name);

// Installs the translator for the system locale: Chinese gets zh.qm, every other language en.qm.
void loadLanguage();

// Runs a messageBox with the text in its middle line; the box deletes itself on close.
void showMessage(const QString &text);

// Where a window lands when centred on a screen: ((right - w) / 2, (bottom - h) / 2) with
// right and bottom the screen's last pixel column and row.
QPoint centredOnScreen(const QRect &screen, const QSize &window);

// What the running program does when a second start hands over to it.
void raiseForSecondStart(QWidget *window);
