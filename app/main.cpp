#include "app/crashhandler.h"
#include "app/crashinfor.h"
#include "app/crashreports.h"
#include "app/quitsignals.h"
#include "app/singleapplication.h"
#include "app/startup.h"
#include "app/termination.h"
#include "logging/destination.h"
#include "logging/logger.h"
#include "logging/statefolder.h"
#include "platform/process.h"
#include "ui/quorilwindowcient.h"

#include <QDir>
#include <QFont>
#include <QScreen>

int main(int argc, char *argv[])
{
    // First of all: every thread started from here on inherits the raised priority.
    const bool priorityRaised = platform::process().setProcessPriority(platform::Process::Priority::AboveNormal);
    turnOffNetworkPolling();

    // Dumps go beside the log, reports to the documents folder; the name is not set on
    // the application yet.
    const QString stateFolder = Logging::stateFolderPath(QStringLiteral("TelvanoSender"));
    const QString uploadUrl = CrashInfor::defaultUploadUrl();
    installCrashHandler(stateFolder, crashReportFolder());

    useFontConfigBesideProgram();

    // A second start hands over to the running program and ends in here.
    SingleApplication app(argc, argv, false, SingleApplication::User, 100);
    QCoreApplication::setApplicationName(QStringLiteral("TelvanoSender"));

    QApplication::setQuitOnLastWindowClosed(true);
    // From here on SIGTERM and SIGINT end the program through its event loop.
    QuitOnSignals quitOnSignals;
    loadStyle(QStringLiteral("blue"));
    loadLanguage();
    QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei"), 10, QFont::Normal, false));

    Logging::Logger &logger = Logging::Logger::instance();
    logger.setLoggingLevel(Logging::TraceLevel);

    // The whole path: on a fresh account even ~/.local/state may be missing.
    const QString logFolder = Logging::stateFolderPath();
    if (!QDir(logFolder).exists())
        QDir().mkpath(logFolder);
    const QString logPath = logFolder + QStringLiteral("/TelvanoSender.txt");

    Logging::DestinationPtr fileDestination = Logging::MakeFileDestination(logPath, true, 10485760, 2);
    Logging::DestinationPtr debugDestination = Logging::MakeDebugOutputDestination();
    logger.addDestination(debugDestination);
    logger.addDestination(fileDestination);
    if (!priorityRaised) {
        QLOG_WARN() << "process priority not raised (the system refused); running at normal priority";
    }

    // Reports that crashed runs left behind get their call stacks' names, files and lines,
    // then go out in the background.
    finishCrashReports(stateFolder, !uploadUrl.isEmpty());
    CrashInfor crashUpload(uploadUrl);
    crashUpload.uploadUnsentReports(unsentCrashReportFolder(stateFolder));
    // Before anything of this run touches the sound: a killed run may have left the speakers
    // routed to its private sink.
    restoreSoundLeftBehind();

    int exitCode = 0;
    {
        QuorilWindowCient window;
        window.move(centredOnScreen(QGuiApplication::primaryScreen()->geometry(), window.size()));
        window.showWindow();

        QObject::connect(&app, &SingleApplication::instanceStarted, &window,
                         [&window] { raiseForSecondStart(&window); });

        // A signal during the first start's name dialog has ended that dialog already.
        if (!quitOnSignals.quitRequested())
            exitCode = app.exec();
    }
    restoreSoundLeftBehind();
    Logging::Logger::destroyInstance();
    return exitCode;
}
