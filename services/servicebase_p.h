// The private side of ServiceBase: its data, the system part that meets the
// service manager, and the helper objects that carry controls from the
// handler thread to the application's thread.
#pragma once

#include "services/servicebase.h"
#include "platform/servicehost.h"

#include <QAbstractNativeEventFilter>
#include <QByteArrayList>
#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include <memory>
#include <vector>

// Service states and accepted controls, numbered as the service managers' status records number them.
namespace ServiceState {
enum : uint {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7,
};
}
namespace ServiceAccept {
enum : uint { Stop = 1, PauseContinue = 2, Shutdown = 4 };
}

// argc and argv in the local 8-bit encoding, alive as long as the application that keeps them.
class ArgumentVector
{
public:
    void set(const QStringList &arguments);
    int &argc() { return m_argc; }
    char **argv() { return m_pointers.data(); }

private:
    QByteArrayList m_bytes;
    std::vector<char *> m_pointers;
    int m_argc = 0;
};

class ServiceControllerHandler;
class HandlerThread;

class ServiceSystemData
{
public:
    struct Status
    {
        uint serviceType = 0x110;
        uint currentState = ServiceState::Stopped;
        uint controlsAccepted = 0;
        uint exitCode = 0;
        uint serviceSpecificExitCode = 0;
        uint checkPoint = 0;
        uint waitHint = 0;
    };

    Status status;
    // The controls the manager sends, heard on the handler thread (stands for the status handle).
    std::unique_ptr<platform::ServiceControlListener> statusHandle;
    QStringList serviceArgs;
    QWaitCondition condition;
    QMutex mutex;
    QSemaphore startSemaphore;
    QSemaphore startSemaphore2;
    ServiceControllerHandler *controllerHandler = nullptr;
    // Events posted by the control handler and handled on the application's thread.
    quint64 posted = 0;
    quint64 handled = 0;
    // Set once the application has ended: no control is posted or waited for after it.
    bool ended = false;

    static ServiceSystemData *instance;

    // Reports the current status to the manager; the caller holds the mutex or owns the data alone.
    void reportStatus();
    // The control handler: one control, waiting until the application's thread has handled it.
    void handleControl(uint code);
    // Called on the handler thread once the manager has started the service.
    void serviceMain(const QStringList &arguments);
    // Ends the handler thread's wait for controls; from the application's thread at the end.
    void setStopped(int exitCode);

private:
    void post(uint code);
};

class ServiceBaseData
{
public:
    ServiceBaseData(ServiceBase *service, const QString &name);

    ServiceBase *q_ptr;
    QString serviceDescription;
    ServiceController::StartupType startupType = ServiceController::ManualStartup;
    ServiceBase::ServiceFlags serviceFlags;
    QStringList args;
    ServiceController controller;
    ServiceSystemData *sysd = nullptr;

    static ServiceBase *instance;

    uint controlsAccepted() const;
    bool install(const QString &account, const QString &password);
    int run(bool asService, const QStringList &argList);
    bool start();
    bool sysInit();
    void sysCleanup();

    // Calls into the protected virtual operations of the service.
    void callStart() { q_ptr->start(); }
    void callStop() { q_ptr->stop(); }
    void callPause() { q_ptr->pause(); }
    void callResume() { q_ptr->resume(); }
    void callProcessCommand(int code) { q_ptr->processCommand(code); }

private:
    ArgumentVector m_appArguments;
};

class ServiceStarter : public QObject
{
    Q_OBJECT
public:
    explicit ServiceStarter(ServiceBaseData *service) : m_service(service) {}

public slots:
    void slotStart() { m_service->q_ptr->start(); }

private:
    ServiceBaseData *m_service;
};

class ServiceControllerHandler : public QObject
{
    Q_OBJECT
public:
    explicit ServiceControllerHandler(ServiceSystemData *system) : m_system(system) {}

protected:
    void customEvent(QEvent *event) override;

private:
    ServiceSystemData *m_system;
};

// Stands where the manager's dispatcher runs: it learns whether the manager
// started the process, runs the service main and then hears the controls until
// the service has stopped.
class HandlerThread : public QThread
{
public:
    HandlerThread(ServiceSystemData *system, const QString &service, const QStringList &arguments)
        : m_system(system), m_service(service), m_arguments(arguments)
    {
    }

    bool calledOk() const { return success; }
    bool startedFromConsole() const { return console; }

protected:
    void run() override;

private:
    ServiceSystemData *m_system;
    QString m_service;
    QStringList m_arguments;
    volatile char success = 1;
    volatile char console = 0;
};

// Keeps a user's log-off from ending the service where the system announces
// it through a native message; every other message passes.
class ServiceAppEventFilter : public QAbstractNativeEventFilter
{
public:
    static ServiceAppEventFilter *instance();
    bool nativeEventFilter(const QByteArray &eventType, void *message, long *result) override;
};
