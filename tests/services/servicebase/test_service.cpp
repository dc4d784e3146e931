// A service for the tests of ServiceBase. Each of its operations is told on
// standard output and, when a manager's notification socket is set, as
// "TEST=<operation>" on it, so that the test sees them in order with the status.
//
// Environment: TEST_SERVICE_NAME (default "telvano-test-service"),
// TEST_SERVICE_FLAGS (ServiceFlags as a number), TEST_SERVICE_AUTO (automatic
// start-up), TEST_SERVICE_QUIT=N (start ends the application with N),
// TEST_SERVICE_NOAPP (createApplication creates nothing), TEST_SERVICE_DESCRIPTION.
#include "platform/servicehost.h"
#include "services/servicebase.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

QString serviceNameFromEnvironment()
{
    const QString name = qEnvironmentVariable("TEST_SERVICE_NAME");
    return name.isEmpty() ? QStringLiteral("telvano-test-service") : name;
}

class TestService : public ServiceBase
{
public:
    TestService(int argc, char **argv) : ServiceBase(argc, argv, serviceNameFromEnvironment())
    {
        const QString description = qEnvironmentVariable("TEST_SERVICE_DESCRIPTION");
        setServiceDescription(description.isEmpty() ? QStringLiteral("Telvano test service") : description);
        setServiceFlags(ServiceFlags(qEnvironmentVariableIntValue("TEST_SERVICE_FLAGS")));
        if (qEnvironmentVariableIsSet("TEST_SERVICE_AUTO"))
            setStartupType(ServiceController::AutoStartup);
    }

protected:
    void start() override
    {
        record("start");
        if (qEnvironmentVariableIsSet("TEST_SERVICE_QUIT"))
            QCoreApplication::exit(qEnvironmentVariableIntValue("TEST_SERVICE_QUIT"));
    }
    void stop() override { record("stop"); }
    void pause() override { record("pause"); }
    void resume() override { record("resume"); }
    void processCommand(int code) override { record("command " + QByteArray::number(code)); }

    void createApplication(int &argc, char **argv) override
    {
        if (!qEnvironmentVariableIsSet("TEST_SERVICE_NOAPP"))
            new QCoreApplication(argc, argv);
    }
    int executeApplication() override { return QCoreApplication::exec(); }

private:
    static void record(const QByteArray &what)
    {
        std::printf("%s\n", what.constData());
        std::fflush(stdout);
        platform::serviceHost().notify("TEST=" + what);
    }
};

} // namespace

int main(int argc, char **argv)
{
    TestService service(argc, argv);
    return service.exec();
}
