/*
 * Brings the copies in the user's data folder to the version the medium carries, then starts the
 * installed application. autorunLaunch drives it: it settles the medium's version, compares it
 * first with the installed application and then with the installed launcher, and replaces what
 * differs through installCopy. Replacing the launcher ends the run with -1 and an elevated start
 * of the application; otherwise the companion service's state decides whether the application is
 * started at all. Apart from that path, checkSingleInstance holds a shared memory segment as the
 * mark of a running process, and ensureSingleInstance turns a refusal into a message through
 * gShowMessage.
 */
#include "services/autorun.h"
#include "logging/logger.h"
#include "platform/fileversion.h"
#include "platform/process.h"
#include "platform/processcontrol.h"
#include "services/servicecontroller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSettings>
#include <QSharedMemory>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cstdio>

#ifndef TELVANO_LAUNCHER_NAME
// Serves both as the launcher's file name in the data folder and as the name killProcessByName
// searches for, so the two cannot drift apart.
#define TELVANO_LAUNCHER_NAME "TelvanoSender"
#endif
#ifndef TELVANO_AUTORUN_KEY
#define TELVANO_AUTORUN_KEY "com.telvano.TelvanoSender.autorun"
#endif

namespace {

const char kApplication[] = "Quoril.exe";
// The application travels inside this program's own resources, while the launcher is installed by
// copying the running executable.
const char kResource[] = ":/res/res/bin/Quoril.exe";
const char kCompanionExecutable[] = "Halvorne.exe";
const char kCompanionService[] = "Halvorne";
const int kKillWaitMs = 2000;

const QFile::Permissions kReadWrite = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
const QFile::Permissions kReadWriteExecute = kReadWrite | QFile::ExeOwner | QFile::ExeUser;

void (*gShowMessage)(const QString &) = nullptr;

QString dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DataLocation);
}

void logDebug(const QString &line)
{
    QLOG_DEBUG().noquote() << line;
}

// Installs a copy of source at target without ever leaving target missing or
// half written: the copy goes to a temporary file in the same folder, is
// checked (size, and the version it carries) and then renamed over target.
// On any failure target stays as it was.
bool installCopy(const QString &source, const QString &target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        QLOG_WARN().noquote() << QStringLiteral("cannot read ") + source + QStringLiteral(": ") + in.errorString();
        return false;
    }
    // The whole source stays in memory because the copy is checked against these bytes afterwards,
    // not against a second read of the source.
    const QByteArray bytes = in.readAll();
    QTemporaryFile copy(target + QStringLiteral(".XXXXXX"));
    if (!copy.open() || copy.write(bytes) != bytes.size() || !copy.flush()) {
        QLOG_WARN().noquote() << QStringLiteral("cannot write a copy beside ") + target;
        return false;
    }
    // Closed before the check, so that size and version are read back from the file by name. The
    // object still owns the file and deletes it on every early return.
    copy.close();
    if (QFileInfo(copy.fileName()).size() != bytes.size() ||
        platform::fileVersion(copy.fileName()) != platform::fileVersionOf(bytes)) {
        QLOG_WARN().noquote() << QStringLiteral("the copy of ") + source + QStringLiteral(" does not check out");
        return false;
    }
    // A temporary file is created without execute permission. Setting it before the rename means
    // target never appears in a form that cannot be started.
    QFile::setPermissions(copy.fileName(), kReadWriteExecute);
    // std::rename replaces an existing target in one step on POSIX systems, whereas QFile::rename
    // refuses when the target exists. It works only within one file system, hence the temporary
    // file beside target.
    if (std::rename(QFile::encodeName(copy.fileName()).constData(), QFile::encodeName(target).constData()) != 0) {
        QLOG_WARN().noquote() << QStringLiteral("cannot replace ") + target;
        return false;
    }
    copy.setAutoRemove(false);
    return true;
}

void installApplication(const QString &path)
{
    if (QFileInfo::exists(path))
        QFile::setPermissions(path, QFile::permissions(path) | kReadWrite);
    if (installCopy(QString::fromLatin1(kResource), path))
        logDebug(QStringLiteral("write file ") + path);
}

bool sameFile(const QString &a, const QString &b)
{
    // canonicalFilePath resolves symbolic links and is empty for a missing file. Without the
    // emptiness test two missing files would count as the same one.
    const QString left = QFileInfo(a).canonicalFilePath();
    return !left.isEmpty() && left == QFileInfo(b).canonicalFilePath();
}

// Executables, scripts and desktop entries are never started by "open".
bool isDataFile(const QString &path)
{
    static const QStringList programs{
        QStringLiteral("desktop"), QStringLiteral("sh"),   QStringLiteral("bash"),     QStringLiteral("zsh"),
        QStringLiteral("csh"),     QStringLiteral("py"),   QStringLiteral("pl"),       QStringLiteral("rb"),
        QStringLiteral("php"),     QStringLiteral("jar"),  QStringLiteral("exe"),      QStringLiteral("com"),
        QStringLiteral("bat"),     QStringLiteral("cmd"),  QStringLiteral("msi"),      QStringLiteral("ps1"),
        QStringLiteral("vbs"),     QStringLiteral("run"),  QStringLiteral("appimage"), QStringLiteral("bin"),
        QStringLiteral("js"),      QStringLiteral("deb"),  QStringLiteral("rpm")};
    const QFileInfo info(path);
    // suffix() is what follows the last dot, so "setup.tar.SH" is judged as "sh".
    if (info.isDir() || programs.contains(info.suffix().toLower()) || (info.exists() && info.isExecutable()))
        return false;
    QFile file(path);
    // The content decides where the name does not: a "notes.txt" that begins with "#!" is still
    // refused.
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray head = file.read(4);
        // The literal is split because E is a hexadecimal digit: written in one piece, the escape
        // would read on past 7f.
        if (head.startsWith("#!") || head == QByteArray("\x7f" "ELF", 4))
            return false;
    }
    return true;
}

} // namespace

int checkSingleInstance(const QString &key)
{
    static QMutex mutex;
    // Kept for the life of the process and destroyed at its end, which removes
    // the segment: a system segment would otherwise outlive the process.
    static QSharedMemory memory;
    static bool keyed = false;
    QMutexLocker lock(&mutex);
    if (!keyed) {
        memory.setKey(key);
        keyed = true;
    }
    // This process already holds the segment, so a second call answers -1 just as a call from
    // another process would.
    if (memory.isAttached())
        return -1;
    // A segment whose creator was killed has nobody attached: attaching and
    // detaching once removes it, while a live holder keeps it.
    {
        QSharedMemory probe(memory.key());
        if (probe.attach(QSharedMemory::ReadOnly))
            probe.detach();
    }
    return memory.create(1, QSharedMemory::ReadWrite) ? 0 : -1;
}

void setAutorunMessageFunction(void (*show)(const QString &text))
{
    gShowMessage = show;
}

int ensureSingleInstance()
{
    if (checkSingleInstance(QStringLiteral(TELVANO_AUTORUN_KEY)) != -1)
        return 0;
    // The text is looked up under the key "str_already_running"; without a loaded translation the
    // key itself is shown.
    const QString text = QCoreApplication::translate("QObject", "str_already_running");
    if (gShowMessage)
        gShowMessage(text);
    else
        qWarning("%s", qPrintable(text));
    return -1;
}

QString autorunVersion()
{
    QSettings inf(QStringLiteral("autorun.inf"), QSettings::IniFormat);
    return inf.value(QStringLiteral("AUTORUN/version")).toString();
}

QString fileVersion(const QString &path)
{
    return platform::fileVersion(path);
}

bool killProcessByName(const QString &name)
{
    platform::ProcessControl &processes = platform::processControl();
    const QList<qint64> found = processes.findByExecutableName(name);
    if (!found.isEmpty()) {
        // A failure is only logged, and autorunLaunch carries on with the installation either way.
        const platform::ProcessControl::Result result = processes.terminate(found.first(), kKillWaitMs);
        if (result != platform::ProcessControl::Result::ok) {
            QLOG_DEBUG() << "kill" << name << found.first() << platform::toString(result);
        }
    }
    return false;
}

void runElevated(const QString &path)
{
    const platform::ProcessControl::Result result = platform::processControl().startElevated(path, {});
    if (result != platform::ProcessControl::Result::ok) {
        QLOG_WARN() << "cannot start" << path << platform::toString(result);
    }
}

void openDataFile(const QString &name)
{
    const QString path = dataFolder() + QLatin1Char('/') + name;
    QLOG_INFO().noquote() << QStringLiteral("start Process ") + path;
    if (isDataFile(path))
        platform::process().open(QStringLiteral("open"), path);
    else
        platform::process().open(QStringLiteral("open"), QFileInfo(path).absolutePath());
}

int autorunLaunch()
{
    const QString folder = dataFolder();
    // All levels: the data folder lies below folders of its own on Linux.
    QDir().mkpath(folder);

    platform::ProcessControl &processes = platform::processControl();
    const QString self = processes.currentExecutable();
    // With no "autorun.inf" the running program speaks for the medium, in every comparison below.
    QString medium = autorunVersion();
    if (medium.isEmpty())
        medium = platform::fileVersion(self);

    const QString application = folder + QLatin1Char('/') + QLatin1String(kApplication);
    const QString applicationVersion = platform::fileVersion(application);
    if (applicationVersion != medium || applicationVersion.isEmpty())
        installApplication(application);

    const QString launcherName = QStringLiteral(TELVANO_LAUNCHER_NAME);
    const QString launcher = folder + QLatin1Char('/') + launcherName;
    const QString launcherVersion = platform::fileVersion(launcher);

    // False when the installed launcher is the one running; it must not copy itself over itself
    // and goes straight on to the service check.
    if (!sameFile(self, launcher)) {
        if (QFileInfo::exists(launcher))
            QFile::setPermissions(launcher, QFile::permissions(launcher) | kReadWriteExecute);
        logDebug(QStringLiteral(" CDVersion ") + medium + QStringLiteral(" localVersion ") + launcherVersion);
        if (medium != launcherVersion || launcherVersion.isEmpty()) {
            killProcessByName(launcherName);
            // Repeated here even if the application's version matched above, so that launcher and
            // application are replaced together.
            installApplication(application);
            const bool replaced = installCopy(self, launcher);
            logDebug(QStringLiteral("copy file ") + launcher + QLatin1Char(' ') +
                     (replaced ? QStringLiteral("true") : QStringLiteral("false")));
            runElevated(application);
            return -1;
        }
    }

    const QString serviceVersion =
        platform::fileVersion(folder + QLatin1Char('/') + QLatin1String(kCompanionExecutable));
    ServiceController controller(QString::fromLatin1(kCompanionService));
    const bool running = controller.isRunning();
    logDebug(QStringLiteral("controller.isRunning ") + (running ? QStringLiteral("true") : QStringLiteral("false")) +
             QStringLiteral(" localSystemServiceVersion ") + serviceVersion + QStringLiteral(" localVersion ") +
             launcherVersion);
    if (running && serviceVersion == launcherVersion)
        return 0;

    const platform::ProcessControl::Result started = processes.startDetached(application, {});
    logDebug(QStringLiteral(" openUrl ") + application);
    if (started != platform::ProcessControl::Result::ok) {
        QLOG_WARN() << "cannot start" << application << platform::toString(started);
    }
    return 0;
}
