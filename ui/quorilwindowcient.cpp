#include "ui/quorilwindowcient.h"

#include "logging/logger.h"
#include "ui/messagebox.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

QString titleButtonStyle(const QString &name, const QString &image)
{
    return QStringLiteral("QPushButton#%1{\nborder-image: url(:/res/%2);\nbackground:none;\n}\n"
                          "QPushButton#%1:hover{\nborder-image: url(:/res/%2);\n"
                          "background: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, "
                          "stop:0 #5CACEE, stop:1 #4F94CD);\n}\n")
        .arg(name, image);
}

QPushButton *titleButton(const QString &name, const QString &image, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(name);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setMinimumSize(32, 32);
    button->setMaximumSize(32, 32);
    button->setFlat(true);
    button->setStyleSheet(titleButtonStyle(name, image));
    return button;
}

} // namespace

QuorilWindowCient::QuorilWindowCient(QWidget *parent) : QCommonWindow(parent)
{
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowStaysOnTopHint);
    buildFrame();

    connect(mMinButton, SIGNAL(clicked(bool)), this, SLOT(showMinimized()));
    connect(mCloseButton, SIGNAL(clicked(bool)), qApp, SLOT(quit()));

    applyScale();
}

QuorilWindowCient::~QuorilWindowCient()
{
    QLOG_DEBUG() << "QuorilWindowCient::~QuorilWindowCient";
}

void QuorilWindowCient::buildFrame()
{
    setObjectName(QStringLiteral("QuorilWindowCient"));
    setWindowTitle(tr("BrivoSender"));
    resize(400, 640);

    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    auto *column = new QVBoxLayout(central);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);

    mTitleStrip = new QWidget(central);
    mTitleStrip->setObjectName(QStringLiteral("widget_title"));
    auto *outerRow = new QHBoxLayout(mTitleStrip);
    outerRow->setSpacing(0);
    outerRow->setContentsMargins(0, 0, 0, 0);
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    outerRow->addLayout(row);

    mIcon = new QLabel(mTitleStrip);
    mIcon->setObjectName(QStringLiteral("label_icon"));
    QSizePolicy iconPolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    iconPolicy.setHorizontalStretch(35);
    iconPolicy.setVerticalStretch(35);
    mIcon->setSizePolicy(iconPolicy);
    mIcon->setMinimumSize(35, 35);
    mIcon->setStyleSheet(QStringLiteral("border-image:url(:/res/res/icon.png)"));

    mWindowTitle = new QLabel(tr("Quoril"), mTitleStrip);
    mWindowTitle->setObjectName(QStringLiteral("mWindowTitle"));
    mWindowTitle->setStyleSheet(QStringLiteral("color:rgb(255, 255, 255)"));

    mMinButton = titleButton(QStringLiteral("btn_min"), QStringLiteral("min.png"), mTitleStrip);
    mCloseButton = titleButton(QStringLiteral("btn_close"), QStringLiteral("close.png"), mTitleStrip);
    mCloseButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);

    row->addSpacerItem(new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    row->addWidget(mIcon);
    row->addWidget(mWindowTitle);
    row->addWidget(mMinButton);
    row->addWidget(mCloseButton);
    row->addSpacerItem(new QSpacerItem(20, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));

    mPages = new QStackedWidget(central);
    mPages->setObjectName(QStringLiteral("stackedWidget"));

    column->addWidget(mTitleStrip, 50);
    column->addWidget(mPages, 654);
    setCentralWidget(central);
}

// Large screens get a larger window: 23 % of the screen's longer side, in the form's proportions.
void QuorilWindowCient::applyScale()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect full = screen->geometry();
    const int longer = qMax(full.width(), full.height());
    if (longer < 1920)
        return;
    const int c = static_cast<int>(longer * 0.23);
    mMinButton->setMaximumSize(c * 32 / 440, c * 32 / 440);
    mCloseButton->setMaximumSize(c * 32 / 440, c * 32 / 440);
    mIcon->setMaximumSize(c * 35 / 440, c * 35 / 440);
    resize(c, c * 704 / 440);
}

void QuorilWindowCient::showWindow()
{
    show();
}

void QuorilWindowCient::showAbout()
{
    QLOG_DEBUG() << "QuorilWindowCient::showAbout";
    showAboutBox();
}

void QuorilWindowCient::checkUpdate()
{
    QLOG_DEBUG() << "QuorilWindowCient::checkUpdate";
}
