#include "ui/messagebox.h"
#include "ui_messagebox.h"

#include "platform/process.h"

#include <QGuiApplication>
#include <QScreen>

namespace {

const char VersionText[] = TELVANO_VERSION;

#ifndef TELVANO_MAKER_WEBSITE
#define TELVANO_MAKER_WEBSITE ""
#endif

QString &website()
{
    static QString address = QStringLiteral(TELVANO_MAKER_WEBSITE);
    return address;
}

} // namespace

messageBox::messageBox(QWidget *parent) : QDialog(parent), ui(new Ui::messageBox)
{
    ui->setupUi(this);
    ui->label_title->setText(tr("Quoril"));

    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowMaximizeButtonHint | Qt::WindowStaysOnTopHint);
    // Closing deletes the box, so it has to be created with new and not touched once closed.
    setAttribute(Qt::WA_DeleteOnClose);

    connect(ui->btn_close, SIGNAL(clicked()), this, SLOT(close()));
    connect(ui->btn_ok, SIGNAL(clicked()), this, SLOT(close()));

    // Links go through the platform's opener rather than Qt's, like every other URL the program opens.
    ui->label_bottom->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(ui->label_bottom, &QLabel::linkActivated, this,
            [](const QString &link) { platform::process().open(QStringLiteral("open"), link); });

    const QScreen *screen = QGuiApplication::primaryScreen();
    setFixedSize(sizeForScreenWidth(screen ? screen->geometry().width() : 0));
}

messageBox::~messageBox()
{
    delete ui;
}

// The divisions drop fractions: a width of 1920 gives 480 by 156, while 1366 gives 341, under the
// minimum, hence 400 by 130. Without a screen the constructor passes 0, which also gives the
// minimum.
QSize messageBox::sizeForScreenWidth(int screenWidth)
{
    int w = 400;
    if (screenWidth / 4 >= 400)
        w = screenWidth / 4;
    return QSize(w, w * 13 / 40);
}

void messageBox::setMessage(const QString &text)
{
    ui->label_middle->setText(text);
}

void messageBox::setAboutInfo()
{
    ui->label_top->setText(tr("str_version") + QLatin1String(VersionText));
    ui->label_middle->setText(tr("str_copyright"));
    const QString address = makerWebsite();
    if (address.isEmpty()) {
        ui->label_bottom->clear();
        return;
    }
    // The address is inserted into rich text twice, as target and as label; unescaped quotes or
    // ampersands could break the link.
    const QString escaped = address.toHtmlEscaped();
    ui->label_bottom->setText(tr("str_company_website") + QStringLiteral("<a href=\"%1\">%1</a>").arg(escaped));
}

QString messageBox::makerWebsite()
{
    return website();
}

void messageBox::setMakerWebsite(const QString &address)
{
    website() = address;
}

void messageBox::on_btn_close_clicked() {}

int showAboutBox()
{
    auto *box = new messageBox;
    box->setAboutInfo();
    return box->exec();
}

void showTextBox(const QString &text)
{
    auto *box = new messageBox();
    box->setMessage(text);
    box->show();
}
