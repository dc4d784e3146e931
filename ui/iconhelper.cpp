/*
 * Registers the icon font once, at construction, then puts it on labels and buttons together with
 * the icon character. Both overloads share one QFont.
 */
#include "ui/iconhelper.h"
#include "logging/logger.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QLabel>

IconHelper::IconHelper(QObject *) : QObject(QCoreApplication::instance())
{
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/res/fontawesome-webfont.ttf"));
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    // A failed registration gives id -1, for which Qt returns no families, so this one test covers
    // both calls.
    if (families.isEmpty()) {
        // Without the font the characters still show, as whatever the default font makes of them.
        QLOG_WARN() << "IconHelper: the icon font could not be registered";
        m_iconFont = QFont();
    } else {
        m_iconFont = QFont(families.first());
    }
    m_iconFont.setItalic(false);
}

IconHelper::~IconHelper() = default;

void IconHelper::setIcon(QLabel *label, QChar icon, int pointSize)
{
    // setFont stores a copy, so changing the shared size here leaves icons set earlier as they
    // were.
    m_iconFont.setPointSize(pointSize);
    label->setFont(m_iconFont);
    label->setText(icon);
}

void IconHelper::setIcon(QAbstractButton *button, QChar icon, int pointSize)
{
    m_iconFont.setPointSize(pointSize);
    button->setFont(m_iconFont);
    button->setText(icon);
}
