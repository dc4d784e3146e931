// The autorun launcher: its table of versions (no "autorun.inf", equal,
// different, empty) and what each installs, starts and logs; the copy that
// replaces an installed file only once it checked out, and leaves it alone
// when the medium's resource is missing; the installed launcher running
// itself; fileVersion on our executables and on other files; ending a process
// by name against real child processes; the already-running test, also after
// the holder of its key was killed; opening data files.
#include "logging/destination.h"
#include "logging/logger.h"
#include "platform/fake/fake_process.h"
#include "platform/fake/fake_processcontrol.h"
#include "platform/fake/fake_servicemanager.h"
#include "services/autorun.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <csignal>
#include <cstdio>

namespace {

// Guards gLog, which collectLine fills from the logger's writer thread while logged() reads and
// empties it on the test thread.
QMutex gLogMutex;
// Message texts in the order they arrived. logged() empties the list, so a test sees just the
// lines written since the previous call.
QStringList gLog;

// The text of a log line without its level and time.
void collectLine(const QString &line, Logging::Level)
{
    // A line reads as level, date, time with milliseconds, then the message. The dot also matches
    // newlines, so a message of several lines is captured whole. The capture starts after one
    // space, which keeps a message's own leading space, as in " openUrl ...".
    static const QRegularExpression format(QStringLiteral(
        "^\\S+\\s+\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.*)$"),
                                           QRegularExpression::DotMatchesEverythingOption);
    // A line that doesn't match the format gives an empty text, which is still recorded as an
    // entry.
    QString text = format.match(line).captured(1);
    // Removes one space at most, the one a debug stream leaves after its last item. An empty last
    // value therefore still shows as one space, as in the expected "localVersion " of the launch
    // rows.
    if (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    QMutexLocker lock(&gLogMutex);
    gLog << text;
}

// Every line logged until now, once the writer thread has caught up.
QStringList logged()
{
    // Counts up on each call, so a mark that arrives late from an earlier call can't be taken for
    // the current one.
    static int marker = 0;
    const QString mark = QStringLiteral("log mark %1").arg(++marker);
    // The mark travels the same way as the lines under test, so once it's in gLog the lines logged
    // before it are there too.
    QLOG_DEBUG().noquote() << mark;
    // Polls for up to five seconds, Qt's default. The lock is taken anew for each look, so the
    // writer thread can append in between.
    const bool caughtUp = QTest::qWaitFor([&] {
        QMutexLocker lock(&gLogMutex);
        return gLog.contains(mark);
    });
    // Running out of time doesn't fail the test here: the lines so far are returned, and the late
    // mark turns up in a later call, where launch() filters it out.
    if (!caughtUp)
        qWarning("the log did not catch up");
    QMutexLocker lock(&gLogMutex);
    QStringList lines = gLog;
    gLog.clear();
    lines.removeAll(mark);
    return lines;
}

// Appends the lowest bytes of value, least significant first, as the ELF header built below
// declares. For example 0x3e with 2 bytes gives 3e 00. At most 8 bytes, the width of value.
void appendWord(QByteArray *out, quint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out->append(char((value >> (8 * i)) & 0xff));
}

// The smallest ELF file that carries a version note: a header, one note segment.
QByteArray elfWithVersion(const QList<uint> &version, const QByteArray &owner = QByteArrayLiteral("Telvano"))
{
    // The literal is split after \x7f because the E of ELF would otherwise be read as another hex
    // digit. These 7 bytes and the 9 zeros after them make up the 16 identification bytes, so the
    // fields below start at offset 16.
    QByteArray elf("\x7f" "ELF\x02\x01\x01", 7);
    elf.append(9, '\0');
    appendWord(&elf, 2, 2);    // executable
    appendWord(&elf, 0x3e, 2); // x86-64
    appendWord(&elf, 1, 4);
    appendWord(&elf, 0, 8);    // entry
    // The program header follows the file header directly: the fields up to here and the six after
    // it fill exactly 64 bytes.
    appendWord(&elf, 64, 8);   // program headers
    appendWord(&elf, 0, 8);    // no section headers
    appendWord(&elf, 0, 4);
    appendWord(&elf, 64, 2);
    appendWord(&elf, 56, 2);
    appendWord(&elf, 1, 2);
    appendWord(&elf, 64, 2);
    appendWord(&elf, 0, 2);
    appendWord(&elf, 0, 2);
    // Three 4-byte words, an 8-byte name and four 4-byte version parts: 36 bytes. The size is
    // fixed, so version must have exactly four entries for the file to match what its header
    // declares.
    const quint64 noteSize = 12 + 8 + 16;
    appendWord(&elf, 4, 4); // PT_NOTE
    appendWord(&elf, 4, 4);
    // The note's offset: 64 bytes of file header plus 56 of program header. With the 36 bytes of
    // the note the whole file is 156 bytes long.
    appendWord(&elf, 120, 8);
    appendWord(&elf, 0, 8);
    appendWord(&elf, 0, 8);
    appendWord(&elf, noteSize, 8);
    appendWord(&elf, noteSize, 8);
    appendWord(&elf, 4, 8);
    // The note's own header: name size, size of the version data, and type. The first two must
    // agree with the padded name and the four parts appended below.
    appendWord(&elf, 8, 4);
    appendWord(&elf, 16, 4);
    appendWord(&elf, 1, 4);
    // Cut to 7 characters so that at least one zero ends the name in its 8 bytes. "Telvano" gets
    // one zero, "GNU" gets five, and the declared name size holds for both.
    QByteArray name = owner.left(7);
    name.append(8 - name.size(), '\0');
    elf.append(name);
    for (uint part : version)
        appendWord(&elf, part, 4);
    return elf;
}

// A file that can't be opened reads as empty bytes. launch() relies on this to compare an absent
// installed file before and after a run.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces whatever the path held, which matters for the rows that share one scratch file. The
// file is closed on return, so the bytes are on disk for the next reader. QVERIFY returns without
// a value, so this must stay a void function.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// What a row puts in place of an installed file.
QByteArray contentFor(const QString &spec)
{
    if (spec == QLatin1String("stub"))
        return fileBytes(QStringLiteral(QUORIL_STUB));
    if (spec == QLatin1String("noversion"))
        return QByteArrayLiteral("not a program\n");
    QList<uint> parts;
    for (const QString &part : spec.split(QLatin1Char('.')))
        parts << part.toUInt();
    return elfWithVersion(parts);
}

// Runs in the child process that singleInstance starts with --hold. It creates the shared segment
// for key, reports it on stdout and then keeps it until it's killed; it returns 1 if the segment
// can't be created.
int holdSegment(const char *key)
{
    QSharedMemory memory(QString::fromLatin1(key));
    // On Unix a segment outlives a killed process. Attaching and detaching as the last user
    // removes it, so create() can succeed again.
    if (memory.attach()) // one left behind by an earlier run that was killed
        memory.detach();
    if (!memory.create(1))
        return 1;
    std::printf("held\n");
    // Output to a pipe is buffered and this process never gets to a normal exit, so without the
    // flush the parent would wait in vain for "held".
    std::fflush(stdout);
    // pause() returns after a handled signal, hence the loop. The function must not return here,
    // since the destructor of memory would give the segment up.
    for (;;)
        pause();
}

// The holder process and the checks in singleInstance must use the same key, so it's passed to the
// child on the command line.
const QString kKey = QStringLiteral("com.telvano.test.autorun");

} // namespace

// Qt Test calls initTestCase first and then the other slots in the order they are declared,
// feeding each test from the slot of the same name with _data. The tests share the data directory,
// the log and the process-wide single-instance key.
class TestAutorun : public QObject
{
    Q_OBJECT

private:
    // The application's data directory, where the installed files live. launch() deletes it with
    // everything inside before each row.
    QString mData;
    // A directory that plays the inserted medium. launch() rebuilds it for each row and makes it
    // the current directory during the run.
    QString mMedium;
    // A member because an installed translator must stay alive while texts are looked up.
    QTranslator mTranslator;

private slots:
    void initTestCase()
    {
        // logged() sends its marks at debug level. With a higher threshold they would never arrive
        // and each call would wait until it times out.
        Logging::Logger::instance().setLoggingLevel(Logging::DebugLevel);
        Logging::Logger::instance().addDestination(Logging::MakeFunctorDestination(&collectLine));
        QVERIFY(mTranslator.load(QStringLiteral(":/res/res/en.qm")));
        QCoreApplication::installTranslator(&mTranslator);
        mData = QStandardPaths::writableLocation(QStandardPaths::DataLocation);
        // launch() removes this directory recursively, so the tests stop here unless it lies under
        // the temporary test directory.
        QVERIFY(mData.startsWith(testenv::tmpDir()));
        mMedium = testenv::tmpDir() + QStringLiteral("/medium");
        QVERIFY(QDir().mkpath(mMedium));
        // Checked while the resource is still registered, so the row with a missing resource
        // differs from the others by its own doing.
        QVERIFY(QFile::exists(QStringLiteral(":/res/res/bin/Quoril.exe")));
    }

    void fileVersions_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("contents"); // written to path first unless empty
        QTest::addColumn<QString>("version");
        // Three rows write to this one path in turn. The absent file has a name of its own, which
        // no row creates.
        const QString scratch = testenv::tmpDir() + QStringLiteral("/version-probe");
        QTest::newRow("this test program (the build's version)")
            << QCoreApplication::applicationFilePath() << QByteArray()
            << QStringLiteral(TELVANO_VERSION);
        QTest::newRow("a program of another version") << QStringLiteral(QUORIL_STUB) << QByteArray() << "2.0.0.0";
        QTest::newRow("a program without a note") << QStringLiteral("/bin/sh") << QByteArray() << "";
        QTest::newRow("no such file") << scratch + QStringLiteral("-absent") << QByteArray() << "";
        QTest::newRow("a text file") << scratch << QByteArray("[AUTORUN]\nversion=1.2.3.4\n") << "";
        // 65535 is the largest 16-bit value, so a part read as signed or cut to a byte would show
        // up here.
        QTest::newRow("smallest note") << scratch << elfWithVersion({3, 4, 65535, 7}) << "3.4.65535.7";
        // Built like the row above apart from owner and numbers: the empty result shows that the
        // owner's name is checked.
        QTest::newRow("note of another owner") << scratch << elfWithVersion({3, 4, 5, 6}, "GNU") << "";
        // 130 of 156 bytes: both ELF headers are whole, but the file ends 10 bytes into the note,
        // inside its 12-byte header, while the program header still promises 36.
        QTest::newRow("cut inside the note") << scratch << elfWithVersion({3, 4, 5, 6}).left(130) << "";
    }
    void fileVersions()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, contents);
        QFETCH(QString, version);
        if (!contents.isEmpty())
            writeFile(path, contents);
        QCOMPARE(fileVersion(path), version);
    }

    void launch_data()
    {
        QTest::addColumn<QString>("inf");         // the medium's version; "-" no autorun.inf
        QTest::addColumn<QString>("own");         // the running launcher's version
        QTest::addColumn<QString>("app");         // installed application before; "-" absent
        QTest::addColumn<QString>("launcher");    // installed launcher before; "-" absent; "self" runs itself
        QTest::addColumn<bool>("resource");       // the medium's application resource exists
        QTest::addColumn<QString>("service");     // Halvorne's version when it runs; "-" not running
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("appAfter");    // "stub": the resource's bytes; "same": unchanged
        QTest::addColumn<bool>("launcherCopied"); // the installed launcher is now the running one
        QTest::addColumn<QStringList>("calls");   // processes found, ended and started
        QTest::addColumn<QStringList>("log");

        // Placeholders that launch() replaces with the real paths: both of them in the log lines,
        // just the application's in the calls.
        const QString app = QStringLiteral("%APP%"), launcher = QStringLiteral("%LAUNCHER%");
        QTest::newRow("no autorun.inf: the own version speaks for the medium")
            << "-" << "2.0.0.0" << "stub" << "2.0.0.0" << true << "-" << 0 << "same" << false
            << QStringList{"start " + app}
            << QStringList{" CDVersion 2.0.0.0 localVersion 2.0.0.0",
                           "controller.isRunning false localSystemServiceVersion  localVersion 2.0.0.0",
                           " openUrl " + app};
        QTest::newRow("equal versions") << "2.0.0.0" << "9.9.9.9" << "stub" << "2.0.0.0" << true << "-" << 0 << "same"
                                        << false << QStringList{"start " + app}
                                        << QStringList{" CDVersion 2.0.0.0 localVersion 2.0.0.0",
                                                       "controller.isRunning false localSystemServiceVersion  "
                                                       "localVersion 2.0.0.0",
                                                       " openUrl " + app};
        QTest::newRow("different versions") << "2.0.0.0" << "2.0.0.0" << "1.0.0.0" << "1.0.0.0" << true << "-" << -1
                                            << "stub" << true
                                            << QStringList{"find TelvanoSender", "terminate 4242 2000",
                                                           "elevated " + app}
                                            << QStringList{"write file " + app,
                                                           " CDVersion 2.0.0.0 localVersion 1.0.0.0",
                                                           "write file " + app, "copy file " + launcher + " true"};
        // The installed file has no version, which counts as different from 2.0.0.0. No launcher
        // is running, so the search isn't followed by a terminate call.
        QTest::newRow("empty versions") << "-" << "2.0.0.0" << "noversion" << "-" << true << "-" << -1 << "stub"
                                        << true << QStringList{"find TelvanoSender", "elevated " + app}
                                        << QStringList{"write file " + app, " CDVersion 2.0.0.0 localVersion ",
                                                       "write file " + app, "copy file " + launcher + " true"};
        // Without the resource there are no "write file" lines and the old application stays, yet
        // the launcher is still copied and the application still started elevated.
        QTest::newRow("missing resource keeps the installed application")
            << "2.0.0.0" << "2.0.0.0" << "1.0.0.0" << "1.0.0.0" << false << "-" << -1 << "same" << true
            << QStringList{"find TelvanoSender", "elevated " + app}
            << QStringList{" CDVersion 2.0.0.0 localVersion 1.0.0.0", "copy file " + launcher + " true"};
        QTest::newRow("installed launcher runs itself, companion current")
            << "-" << "2.0.0.0" << "stub" << "self" << true << "2.0.0.0" << 0 << "same" << false << QStringList()
            << QStringList{"controller.isRunning true localSystemServiceVersion 2.0.0.0 localVersion 2.0.0.0"};
        QTest::newRow("installed launcher runs itself, companion older")
            << "-" << "2.0.0.0" << "stub" << "self" << true << "1.0.0.0" << 0 << "same" << false
            << QStringList{"start " + app}
            << QStringList{"controller.isRunning true localSystemServiceVersion 1.0.0.0 localVersion 2.0.0.0",
                           " openUrl " + app};
    }
    void launch()
    {
        QFETCH(QString, inf);
        QFETCH(QString, own);
        QFETCH(QString, app);
        QFETCH(QString, launcher);
        QFETCH(bool, resource);
        QFETCH(QString, service);
        QFETCH(int, result);
        QFETCH(QString, appAfter);
        QFETCH(bool, launcherCopied);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, log);

        // Both directories start out empty, so no row sees files of the one before.
        QVERIFY(QDir(mData).removeRecursively());
        QVERIFY(QDir(mMedium).removeRecursively());
        QVERIFY(QDir().mkpath(mData));
        QVERIFY(QDir().mkpath(mMedium));
        const QString appPath = mData + QStringLiteral("/Quoril.exe");
        const QString launcherPath = mData + QStringLiteral("/TelvanoSender");
        QString ownPath = mMedium + QStringLiteral("/TelvanoSender");
        if (inf != QLatin1String("-"))
            writeFile(mMedium + QStringLiteral("/autorun.inf"), "[AUTORUN]\nversion=" + inf.toLatin1() + "\n");
        if (app != QLatin1String("-"))
            writeFile(appPath, contentFor(app));
        // The running launcher is then the installed file itself, and the write below creates it
        // once for both roles.
        if (launcher == QLatin1String("self"))
            ownPath = launcherPath;
        else if (launcher != QLatin1String("-"))
            writeFile(launcherPath, contentFor(launcher));
        writeFile(ownPath, contentFor(own));
        if (service != QLatin1String("-"))
            writeFile(mData + QStringLiteral("/Halvorne.exe"), contentFor(service));
        // Taken after the setup and before the launch; these are the reference for rows that
        // expect a file to stay unchanged.
        const QByteArray appBefore = fileBytes(appPath);
        const QByteArray launcherBefore = fileBytes(launcherPath);

        platform::FakeProcessControl processes;
        // The fake names the row's file as the running program, so a copied launcher must match
        // the bytes of ownPath and not this test binary.
        processes.executable = ownPath;
        // A running installed launcher, for one row: the first of two is ended.
        if (QByteArray(QTest::currentDataTag()) == "different versions")
            processes.processes.insert(QStringLiteral("TelvanoSender"), {4242, 4343});
        platform::FakeServiceManager manager;
        if (service != QLatin1String("-"))
            manager.setService(QStringLiteral("Halvorne"), platform::ServiceManager::State::running);
        platform::ScopedBackend<platform::ProcessControl> useProcesses(&processes);
        platform::ScopedBackend<platform::ServiceManager> useManager(&manager);
        // Unregisters the compiled-in resource for this one run. The matching init below must come
        // before the first check.
        if (!resource)
            Q_CLEANUP_RESOURCE(autorun_stub);
        const QString previous = QDir::currentPath();
        // autorunLaunch takes no arguments; the current directory is how it meets the medium and
        // its autorun.inf.
        QDir::setCurrent(mMedium);
        // Throws away lines from the setup and earlier tests, so that the next call returns those
        // of the launch alone.
        logged();
        const int launched = autorunLaunch();
        const QStringList lines = logged();
        // Directory and resource are put back before any check, because a failed QCOMPARE leaves
        // the function at once and the later rows would run in the wrong state.
        QDir::setCurrent(previous);
        if (!resource)
            Q_INIT_RESOURCE(autorun_stub);

        QCOMPARE(launched, result);
        QCOMPARE(fileBytes(appPath), appAfter == QLatin1String("stub") ? fileBytes(QStringLiteral(QUORIL_STUB)) : appBefore);
        QCOMPARE(fileBytes(launcherPath), launcherCopied ? fileBytes(ownPath) : launcherBefore);
        if (launcherCopied)
            QVERIFY(QFileInfo(launcherPath).isExecutable());
        if (appAfter == QLatin1String("stub"))
            QVERIFY(QFileInfo(appPath).isExecutable());
        // No temporary copy is left beside the installed files.
        for (const QString &entry : QDir(mData).entryList(QDir::Files))
            QVERIFY2(entry == QLatin1String("Quoril.exe") || entry == QLatin1String("TelvanoSender") ||
                         entry == QLatin1String("Halvorne.exe"),
                     qPrintable(entry));

        // The loops below copy each string, since replace() changes it in place.
        QStringList expectedCalls;
        for (QString call : calls)
            expectedCalls << call.replace(QStringLiteral("%APP%"), appPath);
        QCOMPARE(processes.calls(), expectedCalls);
        QStringList expectedLog;
        for (QString line : log)
            expectedLog << line.replace(QStringLiteral("%APP%"), appPath).replace(QStringLiteral("%LAUNCHER%"), launcherPath);
        // Leaves out marks that came too late for their own logged() call, and the "cannot read"
        // lines, which the rows don't list.
        QStringList launcherLines;
        for (const QString &line : lines)
            if (!line.startsWith(QLatin1String("log mark")) && !line.startsWith(QLatin1String("cannot read")))
                launcherLines << line;
        QCOMPARE(launcherLines, expectedLog);
    }

    // Two real processes with one executable name: only the first started ends.
    // A process of another user with that name, started before them, is left alone.
    void killProcessByName()
    {
        QTemporaryDir folder(QStringLiteral("/tmp/telvano-kill-XXXXXX"));
        QVERIFY(folder.isValid());
        // A temporary directory is open to its owner alone. The process of the other user must be
        // able to enter it to run the program.
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                 QFile::ReadOther | QFile::ExeOther);
        // The process id keeps the name apart from other programs and parallel runs. The name is
        // longer than the 15 characters Linux keeps as a process's short name, so the number at
        // its end doesn't show there.
        const QString name = QStringLiteral("telvano-sleeper-%1").arg(QCoreApplication::applicationPid());
        const QString sleeper = folder.path() + QLatin1Char('/') + name;
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), sleeper));
        QFile::setPermissions(sleeper, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);

        QProcess stranger;
        // Switching to another user needs root and setpriv; without them the test runs with the
        // two own processes only.
        const bool withStranger = geteuid() == 0 && QFile::exists(QStringLiteral("/usr/bin/setpriv"));
        if (withStranger) {
            stranger.start(QStringLiteral("/usr/bin/setpriv"),
                           {"--reuid=65534", "--regid=65534", "--clear-groups", sleeper, "30"});
            QVERIFY(stranger.waitForStarted());
            // waitForStarted is satisfied as soon as setpriv runs. setpriv then replaces itself
            // with the sleeper under the same process id, and not before that does the process
            // carry the name under test.
            QVERIFY(QTest::qWaitFor([&] {
                return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(stranger.processId())) == sleeper;
            }));
        }
        QProcess first, second;
        first.start(sleeper, {QStringLiteral("30")});
        QVERIFY(first.waitForStarted());
        // Linux counts start times in clock ticks, commonly 10 ms each, so 30 ms puts the two
        // starts on different ticks.
        QTest::qWait(30); // a later start time for the second
        second.start(sleeper, {QStringLiteral("30")});
        QVERIFY(second.waitForStarted());

        // The :: picks the function under test, which this slot's name hides. It returns false
        // although a process is ended, and also below where none matches, so the result doesn't
        // tell the two apart.
        QCOMPARE(::killProcessByName(name), false);
        // The sleeper would run for 30 seconds, so finishing within 3 means it was ended from
        // outside.
        QVERIFY(first.waitForFinished(3000));
        QCOMPARE(first.exitStatus(), QProcess::CrashExit); // ended by SIGTERM
        QCOMPARE(second.state(), QProcess::Running);
        if (withStranger)
            QCOMPARE(stranger.state(), QProcess::Running);
        QCOMPARE(::killProcessByName(QStringLiteral("telvano-no-such-program")), false);

        // first has already ended. stranger may never have been started, which the state check
        // covers.
        for (QProcess *process : {&second, &stranger}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished();
            }
        }
    }

    // A live holder keeps the key; once it was killed the key is free again,
    // and the segment this process then created makes every later call -1.
    void singleInstance()
    {
        // Starts this same program again; main() sends the --hold call to holdSegment instead of
        // running the tests.
        QProcess holder;
        holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold"), kKey});
        // The line arrives after the segment exists, so the check below can't run ahead of the
        // holder.
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readLine(), QByteArray("held\n"));
        QCOMPARE(checkSingleInstance(kKey), -1);

        ::kill(pid_t(holder.processId()), SIGKILL);
        // SIGKILL leaves no chance for destructors, so the segment stays behind with no process
        // attached. The next call must see through that and return 0.
        QVERIFY(holder.waitForFinished(5000));
        QCOMPARE(checkSingleInstance(kKey), 0);
        QCOMPARE(checkSingleInstance(kKey), -1);
        // Other keys do not matter: the process keeps the key of its first call.
        QCOMPARE(checkSingleInstance(QStringLiteral("com.telvano.test.other")), -1);

        // Static so that the lambda can reach it without a capture.
        static QStringList shown;
        setAutorunMessageFunction([](const QString &text) { shown << text; });
        // Takes no key: it answers -1 because this process already holds the one from its first
        // call, so it has to follow the checks above.
        QCOMPARE(ensureSingleInstance(), -1);
        QCOMPARE(shown, QStringList{QStringLiteral("Application is running!")});
        setAutorunMessageFunction(nullptr);
    }

    void openDataFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<bool>("executable");
        QTest::addColumn<bool>("opensFile"); // false: its folder is opened
        QTest::newRow("a document") << "report.txt" << QByteArray("text") << false << true;
        // Neither suffix nor execute bit, and contents that aren't a program's: the file itself is
        // opened.
        QTest::newRow("a picture without a suffix") << "picture" << QByteArray("\x89PNG") << false << true;
        // The contents have no "#!" line, so the suffix alone must be enough to open the folder
        // instead.
        QTest::newRow("a script by suffix") << "setup.sh" << QByteArray("echo") << false << false;
        QTest::newRow("a script by its first line") << "setup" << QByteArray("#!/bin/sh\n") << false << false;
        QTest::newRow("a program") << "tool" << QByteArray("\x7f" "ELF\x02") << false << false;
        // Harmless name and plain text; the execute bit alone makes the difference.
        QTest::newRow("an executable file") << "notes" << QByteArray("text") << true << false;
        QTest::newRow("a desktop entry") << "app.desktop" << QByteArray("[Desktop Entry]") << false << false;
    }
    void openDataFile()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, contents);
        QFETCH(bool, executable);
        QFETCH(bool, opensFile);
        // Creates the directory if this test is run on its own, without launch() before it.
        QVERIFY(QDir().mkpath(mData));
        const QString path = mData + QLatin1Char('/') + name;
        writeFile(path, contents);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | (executable ? QFile::ExeOwner : QFile::Permissions()));
        platform::FakeProcess process;
        platform::ScopedBackend<platform::Process> useProcess(&process);
        logged();
        ::openDataFile(name);
        // The log names the file even in the rows where its folder is what gets opened.
        QCOMPARE(logged(), QStringList{QStringLiteral("start Process ") + path});
        QCOMPARE(process.opened().size(), 1);
        QCOMPARE(process.opened().first().second, opensFile ? path : mData);
        QFile::remove(path);
    }
};

int main(int argc, char **argv)
{
    // Must come before Qt Test sees the arguments, as it would reject --hold as an unknown option.
    // The holder needs no application object.
    if (argc == 3 && qstrcmp(argv[1], "--hold") == 0)
        return holdSegment(argv[2]);
    QCoreApplication app(argc, argv);
    TestAutorun test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_autorun.moc"
