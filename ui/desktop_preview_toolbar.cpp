/*
 * Translates button clicks into menu ids and shows at most one of the two mode buttons. All the
 * buttons share one slot, which finds the pressed one through sender() and emits its id. setMode
 * changes only what is visible; acting on an id is left to the receiver of the signal.
 */
#include "ui/desktop_preview_toolbar.h"
#include "ui_desktop_preview_toolbar.h"

#include "logging/logger.h"

desktop_preview_toolbar::desktop_preview_toolbar(QWidget *parent)
    : QWidget(parent), ui(new Ui::desktop_preview_toolbar)
{
    ui->setupUi(this);
    ui->btnBoardPage->show();
    ui->btnMirror->hide();
    for (QPushButton *button : {ui->btnClose, ui->btnHome, ui->btnBack, ui->btnMirror, ui->btnBoardPage})
        connect(button, SIGNAL(clicked(bool)), this, SLOT(onClicked()));
}

desktop_preview_toolbar::~desktop_preview_toolbar()
{
    delete ui;
}

void desktop_preview_toolbar::setMode(int mode)
{
    switch (mode) {
    case ModeBoardButton:
        ui->btnBoardPage->show();
        ui->btnMirror->hide();
        break;
    case ModeMirrorButton:
        ui->btnBoardPage->hide();
        ui->btnMirror->show();
        break;
    case ModeNoButton:
        ui->btnBoardPage->hide();
        ui->btnMirror->hide();
        break;
    // An unknown mode leaves the buttons as they are.
    default:
        break;
    }
}

void desktop_preview_toolbar::onClicked()
{
    auto *button = qobject_cast<QPushButton *>(sender());
    QLOG_DEBUG() << "button clicked " << button;
    // No menu id is 0, so it marks a sender that is none of the five; a direct call of the slot,
    // without a sender, also emits nothing.
    int id = 0;
    if (button == ui->btnClose)
        id = Close;
    else if (button == ui->btnHome)
        id = Home;
    else if (button == ui->btnBack)
        id = Back;
    else if (button == ui->btnMirror)
        id = Mirror;
    else if (button == ui->btnBoardPage)
        id = BoardPage;
    if (id == 0)
        return;
    emit onMenuClicked(id);
}
