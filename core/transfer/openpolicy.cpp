/*
 * Rules a file out step by step and calls it data when no test objects. The tests on the file's
 * entry and name come first; the content comes last, as it may mean reading the file. Both lists
 * are fixed, so a file without an execute bit that matches neither passes, even when its type is
 * unknown.
 */
#include "core/transfer/openpolicy.h"

#include <QFileInfo>
#include <QMimeDatabase>
#include <QSet>

namespace {

// Endings that an opener runs or hands to an interpreter, on this desktop or on
// the one the file was made for.
const QSet<QString> &runnableSuffixes()
{
    static const QSet<QString> suffixes = {
        QStringLiteral("desktop"), QStringLiteral("sh"),       QStringLiteral("bash"),
        QStringLiteral("csh"),     QStringLiteral("ksh"),      QStringLiteral("zsh"),
        QStringLiteral("fish"),    QStringLiteral("py"),       QStringLiteral("pyw"),
        QStringLiteral("pl"),      QStringLiteral("rb"),       QStringLiteral("php"),
        QStringLiteral("run"),     QStringLiteral("bin"),      QStringLiteral("appimage"),
        QStringLiteral("so"),      QStringLiteral("jar"),      QStringLiteral("exe"),
        QStringLiteral("com"),     QStringLiteral("bat"),      QStringLiteral("cmd"),
        QStringLiteral("msi"),     QStringLiteral("scr"),      QStringLiteral("ps1"),
        QStringLiteral("vbs"),     QStringLiteral("js"),       QStringLiteral("lnk"),
    };
    return suffixes;
}

const char *const kRunnableMimeTypes[] = {
    "application/x-executable",     "application/x-sharedlib",   "application/x-pie-executable",
    "application/x-shellscript",    "application/x-desktop",     "application/x-ms-dos-executable",
    "application/x-msdownload",     "application/x-perl",        "application/x-ruby",
    "text/x-python",                "text/x-python3",            "application/x-php",
    "application/x-java-archive",   "application/x-appimage",    "application/x-executable-script",
};

} // namespace

bool isDataFile(const QString &path)
{
    const QFileInfo info(path);
    // False for a missing path or a folder too; a link is judged by what it points to.
    if (!info.isFile())
        return false;
    // One execute bit is enough, whoever it is for: mode 0654 fails on the group's.
    if (info.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther))
        return false;
    // suffix() is the text after the last dot: "report.pdf.SH" gives "SH", looked up as "sh".
    if (runnableSuffixes().contains(info.suffix().toLower()))
        return false;
    // The content decides too: a script or program under a harmless name stays closed.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(info);
    for (const char *runnable : kRunnableMimeTypes) {
        // inherits() is also true for a type derived from a listed one, so listing a parent covers
        // its children.
        if (type.inherits(QString::fromLatin1(runnable)))
            return false;
    }
    return true;
}
