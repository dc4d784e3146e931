// Services are systemd user units: a unit file in the user's systemd folder
// ($XDG_CONFIG_HOME/systemd/user), so the service runs as the user who
// installed it and never with the rights of the whole system. An automatic
// service is wanted by default.target, which is what enabling a unit does.
#include "platform/serviceinstaller.h"
#include "logging/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

using Result = platform::ServiceInstaller::Result;

QString unitDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/systemd/user");
}

// The name the manager sees: cut at the first zero character, and only the
// characters a unit name may hold, so that it can never leave the folder.
QString unitName(const QString &service)
{
    const QString name = service.left(service.indexOf(QChar(0)));
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9:_-][A-Za-z0-9:_.-]*$"));
    if (!valid.match(name).hasMatch() || name.size() + 8 > 255)
        return QString();
    return name + QStringLiteral(".service");
}

// A value on one line, with systemd's specifier sign doubled.
QString oneLine(QString text)
{
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

// ExecStart's executable as one quoted word. The manager resolves specifiers in it,
// so "%" is doubled, but no variables: a "$" stays as it is (doubled it would name
// another file). An executable name with a quote, an apostrophe, a backslash or a
// control character is refused by the manager however it is escaped, so such a path
// gives no command at all.
QString quotedExecutable(const QString &path)
{
    if (!QDir::isAbsolutePath(path))
        return QString();
    QString out;
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('"') || c == QLatin1Char('\'')
            || c == QLatin1Char('\\'))
            return QString();
        if (c == QLatin1Char('%'))
            out += c;
        out += c;
    }
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// A path read from the system with bytes that are not UTF-8 comes with those bytes
// replaced by U+FFFD; written into the unit it would name another file. A path that
// truly holds U+FFFD still names the program.
bool lostItsBytes(const QString &path)
{
    return path.contains(QChar::ReplacementCharacter) && !QFileInfo::exists(path);
}

class UnitFileInstaller : public platform::ServiceInstaller
{
public:
    Result install(const Unit &unit) override
    {
        const QString name = unitName(unit.name);
        if (name.isEmpty())
            return Result::invalidName;
        const QString command = quotedExecutable(unit.executable);
        if (command.isEmpty())
            return Result::unsafePath;
        if (lostItsBytes(unit.executable))
            return Result::undecodablePath;
        const QString path = unitDir() + QLatin1Char('/') + name;
        if (QFileInfo::exists(path))
            return Result::exists;
        if (!QDir().mkpath(unitDir()))
            return Result::error;
        const QString description = unit.description.isEmpty() ? unit.name : unit.description;
        QString text = QStringLiteral("[Unit]\nDescription=%1\n\n").arg(oneLine(description));
        text += QStringLiteral("[Service]\nType=notify\nNotifyAccess=main\nExecStart=%1\n\n").arg(command);
        text += QStringLiteral("[Install]\nWantedBy=default.target\n");
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
            QLOG_WARN() << "service install: cannot write" << path << file.errorString();
            return Result::error;
        }
        if (unit.automatic) {
            const QString wants = unitDir() + QStringLiteral("/default.target.wants");
            if (!QDir().mkpath(wants) ||
                !QFile::link(QStringLiteral("../") + name, wants + QLatin1Char('/') + name)) {
                QFile::remove(path);
                return Result::error;
            }
        }
        return Result::ok;
    }

    Result uninstall(const QString &service) override
    {
        const QString name = unitName(service);
        if (name.isEmpty())
            return Result::invalidName;
        const QString path = unitDir() + QLatin1Char('/') + name;
        if (!QFileInfo::exists(path))
            return Result::notInstalled;
        QFile::remove(unitDir() + QStringLiteral("/default.target.wants/") + name);
        return QFile::remove(path) ? Result::ok : Result::error;
    }

    QString unitFile(const QString &service) override
    {
        const QString name = unitName(service);
        return name.isEmpty() ? QString() : unitDir() + QLatin1Char('/') + name;
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::ServiceInstaller, UnitFileInstaller)
