// The sender's two settings in the data-location "Quoril.ini": defaults, what is
// stored, and that every call sees what the last one wrote, from any thread.
#include "core/settings/settings.h"
#include "logging/destination.h"
#include "logging/logger.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

namespace {

// Exercises the client name and the sound switch through their get and set functions, and in two
// tests opens the INI file directly to see or plant what is stored. initTestCase has to name the
// application before a path is asked for, because the data location depends on that name. The file
// is deleted before each test and each data row, so none sees another's values. The logging test
// gathers its lines in a list outside the class, filled by a plain callback.
QStringList loggedLines;
void collect(const QString &line, Logging::Level)
{
    loggedLines << line;
}

QString iniPath()
{
    // Worked out on each call rather than kept in a static, which could be set before the
    // application has its name.
    return QStandardPaths::writableLocation(QStandardPaths::DataLocation) + QStringLiteral("/Quoril.ini");
}

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(QStringLiteral("TelvanoSender"));
    }
    void init()
    {
        // The result is ignored: there is nothing to remove on a first run.
        QFile::remove(iniPath());
    }

    void freshInstallation()
    {
        QVERIFY(!QFile::exists(iniPath()));
        // QString compares null and empty as equal, so either passes as no name.
        QCOMPARE(getClientName(), QString());
        QCOMPARE(getSoundEnable(), 1);
    }

    void storedInTheDataFolder()
    {
        setClientName(QStringLiteral("Meeting room"));
        setSoundEnable(0);
        QVERIFY(iniPath().contains(QStringLiteral("/TelvanoSender/")));
        QSettings file(iniPath(), QSettings::IniFormat);
        // No groups means that both keys sit at the top level, where a plain value() call finds
        // them.
        QCOMPARE(file.childGroups(), QStringList());
        QCOMPARE(file.value(QStringLiteral("client_name")).toString(), QStringLiteral("Meeting room"));
        QCOMPARE(file.value(QStringLiteral("sound_enable")).toInt(), 0);
    }

    // The name ends every text request to a receiver: CR and LF would add lines to them.
    void clientNameWithoutLineBreaks_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("stored");
        QTest::newRow("plain") << "Office PC" << "Office PC";
        QTest::newRow("CR LF inside") << "Office\r\nPC" << "OfficePC";
        // The breaks are taken out and the rest is kept; the name is not cut at the first one.
        QTest::newRow("protocol line smuggled") << "pc\r\nstartmirror\r\n" << "pcstartmirror";
        QTest::newRow("only breaks") << "\n\r\n" << "";
        QTest::newRow("non-Latin") << "会议室 1" << "会议室 1";
        // These characters have a meaning in INI files and must survive the trip through one.
        QTest::newRow("ini syntax") << "a=b;[c] #d" << "a=b;[c] #d";
    }
    void clientNameWithoutLineBreaks()
    {
        QFETCH(QString, given);
        QFETCH(QString, stored);
        setClientName(given);
        QCOMPARE(getClientName(), stored);
    }

    // Values as another program (or a hand edit) may have left them in the file.
    void soundEnableValues_data()
    {
        QTest::addColumn<QString>("stored"); // null: key absent
        QTest::addColumn<int>("value");
        QTest::newRow("on") << "1" << 1;
        QTest::newRow("off") << "0" << 0;
        QTest::newRow("not a number reads as off") << "yes" << 0;
        // A "" literal becomes an empty string that is not null, so this row writes the key;
        // QString() in the next row is null and removes it.
        QTest::newRow("empty value reads as off") << "" << 0;
        QTest::newRow("key missing") << QString() << 1;
    }
    void soundEnableValues()
    {
        QFETCH(QString, stored);
        QFETCH(int, value);
        {
            // The inner scope destroys this object, which writes the file out before
            // getSoundEnable reads it.
            QSettings file(iniPath(), QSettings::IniFormat);
            // Written in each row so that the file exists even when the sound key is missing.
            file.setValue(QStringLiteral("client_name"), QStringLiteral("pc"));
            if (stored.isNull())
                file.remove(QStringLiteral("sound_enable"));
            else
                file.setValue(QStringLiteral("sound_enable"), stored);
        }
        QCOMPARE(getSoundEnable(), value);
    }

    void setSoundEnableRoundTripsAndLogs()
    {
        Logging::Logger &logger = Logging::Logger::instance();
        // The expected lines are at debug level, so the level has to let them through.
        logger.setLoggingLevel(Logging::DebugLevel);
        loggedLines.clear();
        logger.addDestination(Logging::MakeFunctorDestination(collect));
        setSoundEnable(0);
        QCOMPARE(getSoundEnable(), 0);
        setSoundEnable(1);
        QCOMPARE(getSoundEnable(), 1);
        // Ends the logger, and with it the use of collect, before the lines are counted.
        Logging::Logger::destroyInstance();
        // One line for each of the two set calls; the two get calls add none.
        QCOMPARE(loggedLines.size(), 2);
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::DataLocation);
        QVERIFY2(loggedLines[0].startsWith(QStringLiteral("DEBUG ")), qPrintable(loggedLines[0]));
        QVERIFY2(loggedLines[0].endsWith(QStringLiteral(" \"%1\" ").arg(folder)), qPrintable(loggedLines[0]));
    }

    // No cache anywhere: a worker thread reads what the GUI thread stored a moment ago.
    void otherThreadSeesTheNewName()
    {
        // Several names in a row, because a value cached at the first read would pass the first
        // round and fail the second.
        for (const QString &name : {QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}) {
            setClientName(name);
            QString seen;
            QThread *reader = QThread::create([&seen] { seen = getClientName(); });
            reader->start();
            // The wait makes seen readable here, and a QThread must have finished before it is
            // deleted.
            reader->wait();
            delete reader;
            QCOMPARE(seen, name);
        }
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
