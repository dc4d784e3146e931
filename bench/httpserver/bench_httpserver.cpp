// Runs the Qt HTTP server on TCP 56000 with the file and screen controller,
// as the program does, until it is ended by a signal. Prints "ready <folder>"
// with the served data folder once it listens. "--receiver ADDRESS" lists
// ADDRESS as a receiver, as the main window lists the ones it found.
#include "web/qtserver/httpaccesspolicy.h"
#include "web/qtserver/httplistener.h"
#include "web/qtserver/staticfilecontroller.h"

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QSettings>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {
int signalPipe[2];
void onSignal(int) { (void)!::write(signalPipe[1], "x", 1); }
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (::pipe(signalPipe) != 0)
        return 1;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    QSocketNotifier quitNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&quitNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    // The same defaults as without a "webserver.ini".
    QSettings docroot(QDir::tempPath() + "/bench-webserver.ini", QSettings::IniFormat);
    docroot.beginGroup("docroot");
    QSettings listenerSettings(QDir::tempPath() + "/bench-webserver.ini", QSettings::IniFormat);
    listenerSettings.beginGroup("listener");

    StaticFileController controller(&docroot);
    QDir().mkpath(controller.documentRoot());
    HttpListener listener(&listenerSettings, &controller);
    if (!listener.isListening())
        return 1;
    const QStringList args = app.arguments();
    const int receiver = args.indexOf(QStringLiteral("--receiver"));
    if (receiver > 0 && receiver + 1 < args.size())
        listener.accessPolicy().setAllowedPeers({QHostAddress(args.at(receiver + 1))});
    std::printf("ready %s\n", qPrintable(controller.documentRoot()));
    std::fflush(stdout);
    return app.exec();
}
