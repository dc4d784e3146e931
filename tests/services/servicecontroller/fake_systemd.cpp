// Answers on the session bus as org.freedesktop.systemd1, with just enough of
// the manager and unit interfaces for the service controller's tests:
//
//   fake_systemd --unit NAME[,active=S][,freezer=S][,load=S][,desc=T][,exec=P]
//                       [,file=S][,stopreads=N][,denystop][,hang] ... [--no-freeze]
//
// stopreads=N: after StopUnit the unit reads "deactivating" N times, then
// "inactive" (-1: it never stops). hang: GetUnit and LoadUnit never answer.
// --unit-dir DIR: Reload reads DIR's *.service files (Description=, ExecStart=,
// a link in default.target.wants/ for enabled) and forgets units whose file went.
// KillUnit prints "kill UNIT WHOM SIGNAL". Prints "ready" once the name is taken.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTextStream>

#include <cstdio>

// One entry of a unit's ExecStart property. Only the path and the arguments carry information
// here; the remaining fields of the D-Bus structure are filled with zeros when it is sent.
struct ExecCommand
{
    QString path;
    QStringList argv;
};
Q_DECLARE_METATYPE(ExecCommand)
Q_DECLARE_METATYPE(QList<ExecCommand>)

QDBusArgument &operator<<(QDBusArgument &arg, const ExecCommand &c)
{
    // The fields and their widths must give the D-Bus signature (sasbttttuii): path, arguments, a
    // flag, four 64-bit numbers, one unsigned and two signed 32-bit ones. A reader that expects
    // this structure cannot take another one.
    arg.beginStructure();
    arg << c.path << c.argv << false << qulonglong(0) << qulonglong(0) << qulonglong(0) << qulonglong(0) << uint(0)
        << int(0) << int(0);
    arg.endStructure();
    return arg;
}

// The counterpart that registering the type needs. It has to read every field in the same order,
// and drops all but the first two.
const QDBusArgument &operator>>(const QDBusArgument &arg, ExecCommand &c)
{
    bool b;
    qulonglong t;
    uint u;
    int i;
    arg.beginStructure();
    arg >> c.path >> c.argv >> b >> t >> t >> t >> t >> u >> i >> i;
    arg.endStructure();
    return arg;
}

namespace {

const QString kRoot = QStringLiteral("/org/freedesktop/systemd1");
const QString kUnitPrefix = QStringLiteral("/org/freedesktop/systemd1/unit/");

// What the manager knows of one unit, in the words systemd uses for its properties. The defaults
// describe a loaded unit that is stopped and not enabled.
struct Unit
{
    QString active = QStringLiteral("inactive");
    QString freezer = QStringLiteral("running");
    QString load = QStringLiteral("loaded");
    QString description;
    QString exec;
    QString file = QStringLiteral("disabled");
    // stopReads is the setting from the command line and stays as it is; pendingReads is the count
    // of the stop under way, set from it by StopUnit.
    int stopReads = 0;
    int pendingReads = -2; // -2: no stop under way
    bool denyStop = false;
    bool hang = false;
};

// Turns a unit name into the last part of its object path, where only ASCII letters, digits and
// '_' are allowed: "a-b.service" becomes "a_2db_2eservice". The '_' itself becomes "_5f", so that
// two names cannot end up as the same path.
QString escape(const QString &name)
{
    QString out;
    for (const QChar c : name) {
        if (c.isLetterOrNumber() && c.unicode() < 128)
            out += c;
        else
            out += QStringLiteral("_%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    }
    return out;
}

// Answers for the manager's path and all unit paths below it through handleMessage(), so units can
// come and go without an object being registered for each.
class FakeSystemd : public QDBusVirtualObject
{
public:
    QMap<QString, Unit> units;
    bool freezeSupported = true;
    QString unitDir;
    // Names that were once read from unitDir. Only these can be forgotten for want of a file;
    // units given with --unit have none and must survive a reload.
    QStringList fromFiles;

    void reload()
    {
        // A vanished unit keeps its entry and is only marked, which is enough for manager() to
        // answer NoSuchUnit. If its file comes back, the loop below marks it as loaded again.
        for (const QString &name : fromFiles)
            if (!QFile::exists(unitDir + QLatin1Char('/') + name))
                units[name].load = QStringLiteral("not-found");
        const QStringList files = QDir(unitDir).entryList({QStringLiteral("*.service")}, QDir::Files);
        for (const QString &name : files) {
            QFile file(unitDir + QLatin1Char('/') + name);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            // Creates a stopped unit for a new name. A known one keeps its active state, so a
            // reload does not stop what is running.
            Unit &unit = units[name];
            unit.load = QStringLiteral("loaded");
            for (const QByteArray &raw : file.readAll().split('\n')) {
                const QString line = QString::fromUtf8(raw);
                if (line.startsWith(QLatin1String("Description=")))
                    unit.description = line.mid(12);
                else if (line.startsWith(QLatin1String("ExecStart=")))
                    unit.exec = line.mid(10).remove(QLatin1Char('"'));
            }
            // QFile::exists() follows the link, so one that points to a missing file does not
            // count as enabled.
            unit.file = QFile::exists(unitDir + QStringLiteral("/default.target.wants/") + name)
                            ? QStringLiteral("enabled")
                            : QStringLiteral("disabled");
            if (!fromFiles.contains(name))
                fromFiles << name;
        }
    }

    QString introspect(const QString &) const override { return QString(); }

    // Returning true means the message is dealt with, even if no answer was sent; false leaves it
    // to Qt to answer with an error.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QVariantList args = message.arguments();
        if (message.path() == kRoot && message.interface() == QLatin1String("org.freedesktop.systemd1.Manager"))
            return manager(message, args, connection);
        // Get has the interface and the property as arguments. Only the property is looked at.
        if (message.path().startsWith(kUnitPrefix) && message.member() == QLatin1String("Get") && args.size() == 2)
            return get(message, args.at(1).toString(), connection);
        return false;
    }

private:
    // Returns true, as fail() does, so that a handler can answer and finish in one statement.
    bool reply(const QDBusConnection &connection, const QDBusMessage &message, const QVariantList &values)
    {
        connection.send(message.createReply(values));
        return true;
    }

    bool fail(const QDBusConnection &connection, const QDBusMessage &message, const char *name, const QString &text)
    {
        connection.send(message.createErrorReply(QString::fromLatin1(name), text));
        return true;
    }

    QDBusObjectPath pathOf(const QString &name) { return QDBusObjectPath(kUnitPrefix + escape(name)); }

    // Compares escaped names instead of undoing the escape. The pointer leads into the map, so it
    // is meant for use within the same call.
    Unit *unitAt(const QString &path)
    {
        for (auto it = units.begin(); it != units.end(); ++it)
            if (kUnitPrefix + escape(it.key()) == path)
                return &it.value();
        return nullptr;
    }

    // The order matters: Reload names no unit, LoadUnit has to work for unknown ones, and
    // everything after the NoSuchUnit check can rely on a loaded unit.
    bool manager(const QDBusMessage &message, const QVariantList &args, const QDBusConnection &connection)
    {
        const QString method = message.member();
        if (method == QLatin1String("Reload")) {
            reload();
            return reply(connection, message, {});
        }
        const QString name = args.value(0).toString();
        auto it = units.find(name);
        const bool known = it != units.end();
        // No answer and no error either, so the caller is left to run into its own timeout.
        if (known && it->hang && (method == QLatin1String("GetUnit") || method == QLatin1String("LoadUnit")))
            return true; // never answered
        if (method == QLatin1String("LoadUnit")) {
            // LoadUnit succeeds even for a name nobody knows: the caller gets a path and finds out
            // from LoadState there that the unit is "not-found".
            if (!known) {
                Unit missing;
                missing.load = QStringLiteral("not-found");
                units.insert(name, missing);
            }
            return reply(connection, message, {QVariant::fromValue(pathOf(name))});
        }
        if (!known || it->load == QLatin1String("not-found"))
            return fail(connection, message, "org.freedesktop.systemd1.NoSuchUnit",
                        QStringLiteral("Unit %1 not loaded.").arg(name));
        Unit &unit = *it;
        if (method == QLatin1String("GetUnit"))
            return reply(connection, message, {QVariant::fromValue(pathOf(name))});
        // The same job path for every start and stop. The job never exists as an object; a start
        // is complete when the reply goes out.
        const QVariantList job{QVariant::fromValue(QDBusObjectPath(kRoot + QStringLiteral("/job/1")))};
        if (method == QLatin1String("StartUnit")) {
            unit.active = QStringLiteral("active");
            unit.freezer = QStringLiteral("running");
            return reply(connection, message, job);
        }
        if (method == QLatin1String("KillUnit")) {
            // Only tells of the signal and sends none. The flush is needed because standard output
            // is a pipe in the tests and would otherwise hold the line back.
            std::printf("kill %s %s %d\n", qPrintable(name), qPrintable(args.value(1).toString()),
                        args.value(2).toInt());
            std::fflush(stdout);
            return reply(connection, message, {});
        }
        if (method == QLatin1String("StopUnit")) {
            if (unit.denyStop)
                return fail(connection, message, "org.freedesktop.DBus.Error.AccessDenied",
                            QStringLiteral("Access denied"));
            // With 0 the unit is stopped before the reply goes out. Otherwise the reads of
            // ActiveState in get() drive it to the end.
            if (unit.stopReads == 0) {
                unit.active = QStringLiteral("inactive");
            } else {
                unit.active = QStringLiteral("deactivating");
                unit.pendingReads = unit.stopReads;
            }
            return reply(connection, message, job);
        }
        if (method == QLatin1String("FreezeUnit") || method == QLatin1String("ThawUnit")) {
            // Answers as a manager would that does not know these methods, to test the caller's
            // way of doing without them.
            if (!freezeSupported)
                return fail(connection, message, "org.freedesktop.DBus.Error.UnknownMethod",
                            QStringLiteral("Unknown method"));
            if (unit.active != QLatin1String("active"))
                return fail(connection, message, "org.freedesktop.systemd1.UnitInactive",
                            QStringLiteral("Unit is not active"));
            unit.freezer = method == QLatin1String("FreezeUnit") ? QStringLiteral("frozen") : QStringLiteral("running");
            return reply(connection, message, {});
        }
        return false;
    }

    bool get(const QDBusMessage &message, const QString &property, const QDBusConnection &connection)
    {
        Unit *unit = unitAt(message.path());
        if (!unit)
            return fail(connection, message, "org.freedesktop.DBus.Error.UnknownObject", QStringLiteral("No object"));
        QVariant value;
        if (property == QLatin1String("ActiveState")) {
            // Reading has an effect here. With stopreads=2 the count goes 2, 1, 0 while two reads
            // give "deactivating", and the third gives "inactive". With -1 neither branch applies,
            // so the state never changes.
            if (unit->pendingReads > 0)
                --unit->pendingReads;
            else if (unit->pendingReads == 0) {
                unit->active = QStringLiteral("inactive");
                unit->pendingReads = -2;
            }
            value = unit->active;
        } else if (property == QLatin1String("FreezerState")) {
            value = unit->freezer;
        } else if (property == QLatin1String("LoadState")) {
            value = unit->load;
        } else if (property == QLatin1String("Description")) {
            value = unit->description;
        } else if (property == QLatin1String("UnitFileState")) {
            value = unit->file;
        } else if (property == QLatin1String("ExecStart")) {
            QList<ExecCommand> commands;
            // A unit without a program gives an empty list, not an entry with an empty path. As in
            // systemd, the arguments begin with the program itself.
            if (!unit->exec.isEmpty())
                commands << ExecCommand{unit->exec, {unit->exec, QStringLiteral("--service")}};
            value = QVariant::fromValue(commands);
        } else {
            return fail(connection, message, "org.freedesktop.DBus.Error.UnknownProperty",
                        QStringLiteral("Unknown property"));
        }
        // Get is declared to return a variant, so the value is wrapped once more; otherwise its
        // bare type would go out and the caller would see the wrong signature.
        return reply(connection, message, {QVariant::fromValue(QDBusVariant(value))});
    }
};

Unit parseUnit(const QStringList &fields)
{
    Unit unit;
    // The first field is the unit's name. The rest of a field after its first '=' is the value, so
    // a value may hold '=' but no comma, at which main() has already split. Unknown keys are
    // passed over.
    for (const QString &field : fields.mid(1)) {
        const QString key = field.section(QLatin1Char('='), 0, 0);
        const QString value = field.section(QLatin1Char('='), 1);
        if (key == QLatin1String("active")) unit.active = value;
        else if (key == QLatin1String("freezer")) unit.freezer = value;
        else if (key == QLatin1String("load")) unit.load = value;
        else if (key == QLatin1String("desc")) unit.description = value;
        else if (key == QLatin1String("exec")) unit.exec = value;
        else if (key == QLatin1String("file")) unit.file = value;
        else if (key == QLatin1String("stopreads")) unit.stopReads = value.toInt();
        else if (key == QLatin1String("denystop")) unit.denyStop = true;
        else if (key == QLatin1String("hang")) unit.hang = true;
    }
    return unit;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Qt can only send these types once they are registered, so this comes before the first
    // message can arrive.
    qDBusRegisterMetaType<ExecCommand>();
    qDBusRegisterMetaType<QList<ExecCommand>>();

    FakeSystemd systemd;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--unit") && i + 1 < args.size()) {
            const QStringList fields = args.at(++i).split(QLatin1Char(','));
            systemd.units.insert(fields.first(), parseUnit(fields));
        } else if (args.at(i) == QLatin1String("--unit-dir") && i + 1 < args.size()) {
            // Only remembered here. The folder is read when a client calls Reload, so files
            // already in it are unknown until then.
            systemd.unitDir = args.at(++i);
        } else if (args.at(i) == QLatin1String("--no-freeze")) {
            systemd.freezeSupported = false;
        }
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is registered before the name is taken, so a client that sees the name finds the
    // object behind it. SubPath makes it answer for the unit paths below kRoot as well.
    if (!bus.isConnected() ||
        !bus.registerVirtualObject(kRoot, &systemd, QDBusConnection::SubPath) ||
        !bus.registerService(QStringLiteral("org.freedesktop.systemd1"))) {
        std::fprintf(stderr, "fake_systemd: cannot take the bus name\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
