#include "app/startup.h"

#include "logging/logger.h"
#include "ui/messagebox.h"

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPalette>
#include <QThread>
#include <QTranslator>
#include <QWidget>

#include <limits.h>
#include <unistd.h>

void turnOffNetworkPolling()
{
    // The usual "-1" for never makes Qt 5 start its poll timer with a negative interval,
    // which it refuses with a warning at the first network request (the board pages'
    // list); the longest interval a timer takes is as good as never, and quiet.
    qputenv("QT_BEARER_POLL_TIMEOUT", QByteArray::number(INT_MAX));
}

void useFontConfigBesideProgram()
{
    if (qEnvironmentVariableIsSet("FONTCONFIG_FILE"))
        return;
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return;
    path[length] = '\0';
    const QString config = QFileInfo(QFile::decodeName(path)).absolutePath() + QStringLiteral("/fonts.conf");
    if (QFileInfo::exists(config))
        qputenv("FONTCONFIG_FILE", QFile::encodeName(config));
}

void loadStyle(const QString &name)
{
    QByteArray sheet;
    QFile file(QStringLiteral(":/res/%1.css").arg(name));
    if (file.open(QIODevice::ReadOnly))
        sheet = file.readAll();
    const int nul = sheet.indexOf('\0');
    if (nul >= 0)
        sheet.truncate(nul);
    qApp->setStyleSheet(QString::fromLatin1(sheet));
    QApplication::setPalette(QPalette(QColor(QStringLiteral("#F0F0F0"))));
}

void loadLanguage()
{
    const QLocale locale = QLocale::system();
    qDebug("language is : %d", static_cast<int>(locale.language()));

    // Lives as long as the process: every window translates through it.
    auto *translator = new QTranslator;
    if (locale.language() == QLocale::Chinese) {
        QLOG_DEBUG() << "load zh.qm";
        translator->load(QStringLiteral(":/res/res/zh.qm"));
    } else {
        QLOG_DEBUG() << "load en.qm";
        translator->load(QStringLiteral(":/res/res/en.qm"));
    }
    QCoreApplication::installTranslator(translator);
}

void showMessage(const QString &text)
{
    auto *box = new messageBox;
    box->setMessage(text);
    box->exec();
}

QPoint centredOnScreen(const QRect &screen, const QSize &window)
{
    return QPoint((screen.right() - window.width()) / 2, (screen.bottom() - window.height()) / 2);
}

void raiseForSecondStart(QWidget *window)
{
    window->raise();
    window->activateWindow();
    window->showNormal();
    QLOG_DEBUG() << "Telvano already start..." << QThread::currentThreadId();
}
