/*
 * Runs a program as a systemd user service, or acts on its command line to install, query and
 * control that service. ServiceBase::exec picks the action; with no known switch it calls
 * ServiceBaseData::start, which splits the work between two threads. The HandlerThread listens for
 * the manager's controls and passes each one through ServiceSystemData::handleControl, which posts
 * an event and waits; the main thread runs the application, and ServiceControllerHandler carries
 * the event out there. ServiceSystemData is shared by both under its mutex, and two semaphores
 * order the start: the first says that the handler thread has got its arguments or failed, the
 * second that the application and its event handler exist.
 */
#include "services/servicebase.h"
#include "services/servicebase_p.h"
#include "logging/logger.h"
#include "platform/eventlog.h"
#include "platform/processcontrol.h"
#include "platform/serviceinstaller.h"
#include "platform/servicemanager.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

const int kNameLimit = 255;
// How long start() waits for the handler thread's first sign, whether success or failure.
const int kStartWaitMs = 20000;
// How long start() waits for the handler thread after the application has ended; past that, the
// thread and its shared data are left allocated.
const int kHandlerThreadWaitMs = 1000;

QByteArray latin1(const QString &text)
{
    return text.toLatin1();
}

// The manager's view of each state: systemd hears READY and STOPPING besides the status line.
QByteArray notification(uint state)
{
    switch (state) {
    case ServiceState::StartPending: return QByteArrayLiteral("STATUS=Starting");
    case ServiceState::Running: return QByteArrayLiteral("READY=1\nSTATUS=Running");
    case ServiceState::StopPending: return QByteArrayLiteral("STOPPING=1\nSTATUS=Stopping");
    case ServiceState::ContinuePending: return QByteArrayLiteral("STATUS=Resuming");
    case ServiceState::PausePending: return QByteArrayLiteral("STATUS=Pausing");
    case ServiceState::Paused: return QByteArrayLiteral("STATUS=Paused");
    // Stopped shares the last return with any value outside the list.
    case ServiceState::Stopped: break;
    }
    return QByteArrayLiteral("STATUS=Stopped");
}

} // namespace

// Set by the ServiceBase constructor and cleared by its destructor. The system pointer below is
// set by sysInit and cleared by sysCleanup; serviceMain does nothing unless both are set.
ServiceBase *ServiceBaseData::instance = nullptr;
ServiceSystemData *ServiceSystemData::instance = nullptr;

// --- ArgumentVector -------------------------------------------------------

void ArgumentVector::set(const QStringList &arguments)
{
    m_bytes.clear();
    for (const QString &argument : arguments)
        m_bytes << argument.toLocal8Bit();
    // The pointers are taken in a second pass, once m_bytes is complete, because they point into
    // its elements. Two arguments give m_argc 2 and three pointers, the last one null as argv
    // requires.
    m_pointers.clear();
    for (QByteArray &bytes : m_bytes)
        m_pointers.push_back(bytes.data());
    m_pointers.push_back(nullptr);
    m_argc = m_bytes.size();
}

// --- ServiceSystemData ----------------------------------------------------

void ServiceSystemData::reportStatus()
{
    platform::serviceHost().notify(notification(status.currentState));
}

void ServiceSystemData::post(uint code)
{
    // The mutex is held from the post to the wait, so the wake-up cannot come first.
    const quint64 ticket = ++posted;
    // The offset 1000 is QEvent::User, the first type Qt delivers to customEvent. Code 1 travels
    // as 1001 and the start code 256 as 1256.
    QCoreApplication::postEvent(controllerHandler, new QEvent(QEvent::Type(1000 + code)));
    // Each post takes the next ticket and waits until as many events have been handled: the first
    // waits for handled to reach 1. The wait releases the mutex, which lets customEvent lock it
    // and count. The ended flag frees the caller when the event loop is gone and the event would
    // never be handled.
    while (handled < ticket && !ended)
        condition.wait(&mutex);
}

void ServiceSystemData::handleControl(uint code)
{
    // Held for the whole control, except while post waits, so the state changes and their reports
    // stay in order.
    QMutexLocker lock(&mutex);
    // Once the application has ended there is nobody left to handle a control.
    if (ended || !controllerHandler)
        return;
    switch (code) {
    case 256:
        status.currentState = ServiceState::StartPending;
        reportStatus();
        // Returns only after callStart has run on the main thread, so systemd hears READY=1 when
        // the start is done and not when it is merely requested.
        post(256);
        // If the application ended during the wait, setStopped has already written Stopped, and
        // Running must not overwrite it.
        if (!ended) {
            status.currentState = ServiceState::Running;
            reportStatus();
        }
        break;
    case 1:
        status.currentState = ServiceState::StopPending;
        reportStatus();
        // The state stays StopPending after this; Stopped is set by setStopped once
        // executeApplication has returned.
        post(1);
        break;
    case 2:
        status.currentState = ServiceState::PausePending;
        post(2);
        if (!ended)
            status.currentState = ServiceState::Paused;
        break;
    case 3:
        status.currentState = ServiceState::ContinuePending;
        post(3);
        if (!ended)
            status.currentState = ServiceState::Running;
        break;
    // Changes no state and only brings about the report at the end.
    case 4:
        break;
    case 5:
        // Shares the stop event, as customEvent has no case for 1005.
        post(1);
        break;
    default:
        // Codes 128 to 255 are the service's own commands; any other unknown code is dropped
        // without an event.
        if (code >= 128 && code <= 255)
            post(code);
        break;
    }
    // setStopped has already reported Stopped, so that state is not announced a second time.
    if (status.currentState != ServiceState::Stopped)
        reportStatus();
}

void ServiceSystemData::serviceMain(const QStringList &arguments)
{
    if (!ServiceBaseData::instance || !instance)
        return;
    serviceArgs += arguments;
    // Lets start() go on to create the application. This thread then blocks until the application
    // and its handler exist, because handleControl would drop the start code without a handler.
    startSemaphore.release();
    startSemaphore2.acquire();
    handleControl(256);
}

void ServiceSystemData::setStopped(int exitCode)
{
    {
        QMutexLocker lock(&mutex);
        status.exitCode = uint(exitCode);
        status.currentState = ServiceState::Stopped;
        // Set and signalled under the mutex, so a control waiting in post sees it and returns, and
        // later controls are turned away before they touch the handler.
        ended = true;
        reportStatus();
        condition.wakeAll();
    }
    // Closed after the mutex is released. The listener exists only if HandlerThread::run got as
    // far as listen().
    if (statusHandle)
        statusHandle->close();
}

// --- HandlerThread --------------------------------------------------------

void HandlerThread::run()
{
    platform::ServiceHost &host = platform::serviceHost();
    if (!host.startedByManager()) {
        // Marks a start by hand, as opposed to a failure to listen, which leaves console alone.
        // start() reads it to decide whether to ask the manager for a start instead.
        console = 1;
        success = 0;
        // Released on the failure paths too, or start() would sit out its full 20000 ms.
        m_system->startSemaphore.release();
        return;
    }
    // Hearing the controls is what connecting to the manager's dispatcher is here.
    m_system->statusHandle = host.listen(m_service);
    if (!m_system->statusHandle) {
        if (ServiceBase *service = ServiceBase::instance())
            service->logMessage(QStringLiteral("The Service failed to start [%1]")
                                    .arg(QStringLiteral("cannot listen for the service's controls")),
                                ServiceBase::Error);
        success = 0;
        m_system->startSemaphore.release();
        return;
    }
    // Under systemd the start arguments are the program's own command line.
    m_system->serviceMain(m_arguments);
    platform::ServiceControlListener &controls = *m_system->statusHandle;
    platform::ServiceControlListener::Control control;
    // Controls are taken one at a time: the next is not fetched until handleControl has returned.
    // The loop ends at the first result other than ok.
    while (controls.next(&control) == platform::ServiceControlListener::Result::ok) {
        uint accepted;
        {
            QMutexLocker lock(&m_system->mutex);
            // Read afresh for each control, since setServiceFlags may change it from the main
            // thread while the service runs.
            accepted = m_system->status.controlsAccepted;
        }
        using Kind = platform::ServiceControlListener::Kind;
        switch (control.kind) {
        case Kind::stop:
            // systemd sends SIGTERM for a stop and for the system's shutdown alike.
            if (accepted & ServiceAccept::Stop)
                m_system->handleControl(1);
            else if (accepted & ServiceAccept::Shutdown)
                m_system->handleControl(5);
            break;
        case Kind::pause:
            if (accepted & ServiceAccept::PauseContinue)
                m_system->handleControl(2);
            break;
        case Kind::resume:
            if (accepted & ServiceAccept::PauseContinue)
                m_system->handleControl(3);
            break;
        case Kind::custom:
            m_system->handleControl(uint(control.code));
            // Sent after handleControl has returned, so a command from 128 to 255 has by then run
            // on the main thread, unless the application ended first.
            controls.answer(true);
            break;
        }
    }
}

// --- ServiceControllerHandler ---------------------------------------------

void ServiceControllerHandler::customEvent(QEvent *event)
{
    // Runs on the main thread, where the handler was created. The mutex is not held during the
    // service's own calls, so these may use setServiceFlags, which locks it.
    ServiceBase *service = ServiceBase::instance();
    const int type = int(event->type());
    if (service) {
        ServiceBaseData *d = service->d_ptr;
        switch (type) {
        case 1256: d->callStart(); break;
        case 1001:
            d->callStop();
            // Ends executeApplication's event loop, which takes start() on to setStopped.
            QCoreApplication::quit();
            break;
        case 1002: d->callPause(); break;
        case 1003: d->callResume(); break;
        default:
            // The service sees its commands counted from 0: control code 130 arrives as event 1130
            // and is passed on as 2.
            if (type >= 1128 && type <= 1255)
                d->callProcessCommand(type - 1128);
            break;
        }
    }
    // Counted even when there is no service or no matching case, because post waits for every
    // event it has sent.
    QMutexLocker lock(&m_system->mutex);
    ++m_system->handled;
    m_system->condition.wakeAll();
}

// --- ServiceAppEventFilter ------------------------------------------------

namespace {
// The fields of a native message as the Windows event dispatcher hands it over.
struct NativeMessage
{
    // Order and types must match the leading fields of the Windows MSG structure, since the filter
    // casts the raw pointer to this type.
    void *window;
    unsigned int message;
    quintptr wParam;
    qintptr lParam;
};
const unsigned int kEndSession = 22;
const quint32 kLogOff = 0x80000000u;
} // namespace

ServiceAppEventFilter *ServiceAppEventFilter::instance()
{
    static ServiceAppEventFilter filter;
    return &filter;
}

bool ServiceAppEventFilter::nativeEventFilter(const QByteArray &eventType, void *message, long *result)
{
    // X11 and the other Linux platforms announce no log-off to a service: only
    // the Windows message can be swallowed.
    if (eventType != "windows_generic_MSG" || !message)
        return false;
    const auto *msg = static_cast<const NativeMessage *>(message);
    // lParam is cut to 32 bits before the test because it may be 64 bits wide. Both the message
    // number and the bit must match; anything else goes on to Qt.
    if (msg->message == kEndSession && (quint32(msg->lParam) & kLogOff)) {
        if (result)
            *result = 1;
        // True keeps Qt from processing the message further, and the 1 stored in result is what
        // the window system gets as the answer.
        return true;
    }
    return false;
}

// --- ServiceBaseData ------------------------------------------------------

ServiceBaseData::ServiceBaseData(ServiceBase *service, const QString &name)
    : q_ptr(service), controller(name, &platform::userServiceManager())
{
}

uint ServiceBaseData::controlsAccepted() const
{
    // With no flags only Stop is accepted. CannotBeStopped together with NeedsStopOnShutdown
    // leaves only Shutdown, and HandlerThread::run then turns a stop signal into code 5 instead of
    // 1.
    uint controls = 0;
    if (serviceFlags & ServiceBase::CanBeSuspended)
        controls |= ServiceAccept::PauseContinue;
    if (!(serviceFlags & ServiceBase::CannotBeStopped))
        controls |= ServiceAccept::Stop;
    if (serviceFlags & ServiceBase::NeedsStopOnShutdown)
        controls |= ServiceAccept::Shutdown;
    return controls;
}

// A user unit runs as the user who installs it, so the only account it can
// honour is that user's own; no password is needed, and none is passed on or logged.
bool ServiceBaseData::install(const QString &account, const QString &password)
{
    Q_UNUSED(password);
    QString user = account;
    // Brings a bare name into the domain form: "alice" becomes ".\alice", and "LocalSystem"
    // becomes ".\LocalSystem", which the next test clears. An empty account means the installing
    // user and skips the check.
    if (!user.isEmpty() && !user.contains(QLatin1Char('\\')))
        user = QStringLiteral(".\\") + user;
    if (user.endsWith(QLatin1String("\\LocalSystem")))
        user.clear();
    if (!user.isEmpty()) {
        // Only the part after the last backslash is compared, so a domain in front of the name has
        // no influence.
        const QString name = user.section(QLatin1Char('\\'), -1);
        if (name != qEnvironmentVariable("USER") && name != qEnvironmentVariable("LOGNAME")) {
            qWarning("Service: a user service runs only as the user who installs it");
            return false;
        }
    }
    platform::ServiceInstaller::Unit unit;
    unit.name = controller.serviceName();
    unit.description = serviceDescription;
    unit.executable = platform::processControl().currentExecutable();
    unit.automatic = startupType == ServiceController::AutoStartup;
    const platform::ServiceInstaller::Result written = platform::serviceInstaller().install(unit);
    if (written != platform::ServiceInstaller::Result::ok) {
        qWarning("Service: cannot install %s: %s", qPrintable(unit.executable), platform::toString(written));
        return false;
    }
    const platform::ServiceManager::Result reloaded = platform::userServiceManager().reload();
    if (reloaded != platform::ServiceManager::Result::ok) {
        // A unit file the manager never read would only look installed later.
        QLOG_DEBUG() << "service install: reload:" << platform::toString(reloaded);
        platform::serviceInstaller().uninstall(unit.name);
        return false;
    }
    return true;
}

bool ServiceBaseData::sysInit()
{
    sysd = new ServiceSystemData;
    ServiceSystemData::instance = sysd;
    // Flags set before the start take effect here; later changes reach the status through
    // setServiceFlags.
    sysd->status.controlsAccepted = controlsAccepted();
    // The control signals must be held before the first thread starts.
    return platform::serviceHost().holdControlSignals();
}

void ServiceBaseData::sysCleanup()
{
    // Clears the shared pointer only if it still refers to this object, so another instance's data
    // would stay reachable.
    if (ServiceSystemData::instance == sysd)
        ServiceSystemData::instance = nullptr;
    delete sysd;
    sysd = nullptr;
}

int ServiceBaseData::run(bool asService, const QStringList &argList)
{
    // Kept in a member because QCoreApplication holds on to argc and argv for as long as it lives.
    m_appArguments.set(argList);
    if (asService && !sysInit()) {
        sysCleanup();
        return -1;
    }
    q_ptr->createApplication(m_appArguments.argc(), m_appArguments.argv());
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        if (asService)
            sysCleanup();
        return -1;
    }
    auto *starter = new ServiceStarter(this);
    // Fires once the event loop started by executeApplication is running, so the service starts
    // inside a working loop. No handler thread takes part on this path.
    QTimer::singleShot(0, starter, &ServiceStarter::slotStart);
    const int result = q_ptr->executeApplication();
    delete starter;
    delete app;
    if (asService)
        sysCleanup();
    return result;
}

bool ServiceBaseData::start()
{
    if (!sysInit()) {
        sysCleanup();
        return false;
    }
    auto *thread = new HandlerThread(sysd, controller.serviceName(), args);
    thread->start();
    // The handler thread releases this from serviceMain when the manager started the process, or
    // from either failure path in its run().
    if (!sysd->startSemaphore.tryAcquire(1, kStartWaitMs)) {
        // The thread still uses the system part: both are left alone.
        QLOG_WARN() << "service: the manager did not start the service in time";
        sysd = nullptr;
        return false;
    }
    if (!thread->calledOk()) {
        // The thread signals just before it returns, so this wait is short, but it is needed: a
        // QThread must not be destroyed while it runs.
        thread->wait();
        const bool console = thread->startedFromConsole();
        delete thread;
        sysCleanup();
        if (console)
            return controller.start(args.mid(1));
        return false;
    }

    m_appArguments.set(sysd->serviceArgs);
    q_ptr->createApplication(m_appArguments.argc(), m_appArguments.argv());
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        // Must come before the semaphore is released: with ended set, the waiting serviceMain
        // wakes, handleControl returns at once, and no start event is posted to a missing
        // application.
        sysd->setStopped(0);
        sysd->startSemaphore2.release();
        thread->wait();
        delete thread;
        sysCleanup();
        return false;
    }
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
        dispatcher->installNativeEventFilter(ServiceAppEventFilter::instance());
    // Created on the main thread, so Qt delivers its events there. It must exist before the
    // release below, or handleControl would find no handler and the start would be lost.
    sysd->controllerHandler = new ServiceControllerHandler(sysd);
    sysd->startSemaphore2.release();

    const int exitCode = q_ptr->executeApplication();
    // Comes before the wait below: it frees a control still waiting in post and closes the
    // listener, so the handler thread can leave its loop.
    sysd->setStopped(exitCode);

    if (thread->isRunning())
        thread->wait(kHandlerThreadWaitMs);
    const bool finished = thread->isFinished();
    // No control can reach the handler any more, since handleControl checks ended under the mutex
    // before using it.
    delete sysd->controllerHandler;
    sysd->controllerHandler = nullptr;
    if (finished)
        delete thread;
    delete app;
    // A handler thread that has not ended still reads the system part: it is not freed under it.
    if (finished)
        sysCleanup();
    else
        sysd = nullptr;
    return true;
}

// --- ServiceBase ----------------------------------------------------------

ServiceBase::ServiceBase(int argc, char **argv, const QString &name)
{
    ServiceBaseData::instance = this;
    QString nm = name;
    if (nm.length() > kNameLimit) {
        qWarning("Service: '%s' is longer than %d characters.", qPrintable(nm), kNameLimit);
        // A name of 300 characters keeps its first 255.
        nm.truncate(kNameLimit);
    }
    if (nm.contains(QLatin1Char('\\'))) {
        qWarning("Service: '%s' contains backslashes '\\'.", qPrintable(nm));
        nm.replace(QLatin1Char('\\'), QChar(0));
    }
    d_ptr = new ServiceBaseData(this, nm);
    // args[0] is the program and args[1] the switch that exec looks at, both decoded from the
    // local 8-bit encoding.
    for (int i = 0; i < argc; ++i)
        d_ptr->args.append(QString::fromLocal8Bit(argv[i]));
}

ServiceBase::~ServiceBase()
{
    delete d_ptr;
    ServiceBaseData::instance = nullptr;
}

QString ServiceBase::serviceName() const { return d_ptr->controller.serviceName(); }
QString ServiceBase::serviceDescription() const { return d_ptr->serviceDescription; }
void ServiceBase::setServiceDescription(const QString &description) { d_ptr->serviceDescription = description; }
ServiceController::StartupType ServiceBase::startupType() const { return d_ptr->startupType; }
void ServiceBase::setStartupType(ServiceController::StartupType type) { d_ptr->startupType = type; }
ServiceBase::ServiceFlags ServiceBase::serviceFlags() const { return d_ptr->serviceFlags; }

void ServiceBase::setServiceFlags(ServiceFlags flags)
{
    if (d_ptr->serviceFlags == flags)
        return;
    d_ptr->serviceFlags = flags;
    // Without a system part the flags are only stored, and sysInit picks them up. With one, the
    // new set applies from the next control on.
    if (ServiceSystemData *sysd = d_ptr->sysd) {
        QMutexLocker lock(&sysd->mutex);
        sysd->status.controlsAccepted = d_ptr->controlsAccepted();
        sysd->reportStatus();
    }
}

void ServiceBase::logMessage(const QString &message, MessageType type, int id, uint category,
                             const QByteArray &data)
{
    // Also called from the handler thread when listening fails, at a point where start() has not
    // yet created the application.
    platform::EventLog::Type kind = platform::EventLog::Type::success;
    switch (type) {
    case Success: kind = platform::EventLog::Type::success; break;
    case Error: kind = platform::EventLog::Type::error; break;
    case Warning: kind = platform::EventLog::Type::warning; break;
    case Information: kind = platform::EventLog::Type::information; break;
    }
    platform::eventLog().report(serviceName(), kind, message, id, int(category), data);
}

ServiceBase *ServiceBase::instance()
{
    return ServiceBaseData::instance;
}

int ServiceBase::exec()
{
    const QStringList &args = d_ptr->args;
    // value() gives an empty string when there is no argument, which matches no switch and so
    // leads to the start at the end.
    const QString first = args.value(1);
    const QByteArray name = latin1(serviceName());
    const QByteArray program = latin1(args.value(0));
    ServiceController &controller = d_ptr->controller;

    if (first == QLatin1String("-i") || first == QLatin1String("-install")) {
        if (controller.isInstalled()) {
            std::fprintf(stderr, "The service %s is already installed\n", name.constData());
            return 0;
        }
        if (!d_ptr->install(args.value(2), args.value(3))) {
            std::fprintf(stderr, "The service %s could not be installed\n", name.constData());
            return -1;
        }
        std::printf("The service %s has been installed under: %s\n", name.constData(),
                    latin1(platform::processControl().currentExecutable()).constData());
        return 0;
    }
    if (first == QLatin1String("-u") || first == QLatin1String("-uninstall")) {
        if (!controller.isInstalled()) {
            std::fprintf(stderr, "The service %s is not installed\n", name.constData());
            return 0;
        }
        if (!controller.uninstall()) {
            std::fprintf(stderr, "The service %s could not be uninstalled\n", name.constData());
            return -1;
        }
        std::printf("The service %s has been uninstalled.\n", name.constData());
        return 0;
    }
    if (first == QLatin1String("-v") || first == QLatin1String("-version")) {
        std::printf("The service\n\t%s\n\t%s\n\n", name.constData(), program.constData());
        std::printf("is %s", controller.isInstalled() ? "installed" : "not installed");
        std::printf(" and %s\n\n", controller.isRunning() ? "running" : "not running");
        return 0;
    }
    if (first == QLatin1String("-e") || first == QLatin1String("-exec")) {
        QStringList rest = args;
        // The switch is taken out so that the application sees only its own arguments: "prog -e x"
        // becomes "prog x".
        rest.removeAt(1);
        const int result = d_ptr->run(false, rest);
        if (result == -1)
            qErrnoWarning("The service could not be executed.");
        return result;
    }
    if (first == QLatin1String("-t") || first == QLatin1String("-terminate")) {
        if (!controller.stop())
            qErrnoWarning("The service could not be stopped.");
        return 0;
    }
    if (first == QLatin1String("-p") || first == QLatin1String("-pause")) {
        controller.pause();
        return 0;
    }
    if (first == QLatin1String("-r") || first == QLatin1String("-resume")) {
        controller.resume();
        return 0;
    }
    if (first == QLatin1String("-c") || first == QLatin1String("-command")) {
        // A missing number, or one that toInt cannot read, is sent as 0.
        controller.sendCommand(args.size() > 2 ? args.at(2).toInt() : 0);
        return 0;
    }
    if (first == QLatin1String("-h") || first == QLatin1String("-help")) {
        std::printf("\n%s -[i|u|e|s|v|h]\n"
                    "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account and "
                    "password\n"
                    "\t-u(ninstall)\t: Uninstall the service.\n"
                    "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
                    "\t-t(erminate)\t: Stop the service.\n"
                    "\t-c(ommand) num\t: Send command code num to the service.\n"
                    "\t-v(ersion)\t: Print version and status information.\n"
                    "\t-h(elp)   \t: Show this help\n"
                    "\tNo arguments\t: Start the service.\n",
                    program.constData());
        return 0;
    }
    // Reached with no switch or an unknown one. Under the manager this returns when the service
    // has ended; from a shell it returns as soon as the manager has answered the request to start
    // it.
    if (!d_ptr->start()) {
        std::fprintf(stderr, "The service %s could not start\n", name.constData());
        return -4;
    }
    return 0;
}
