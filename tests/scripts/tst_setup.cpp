// The set-up's handling of the one non-free package (scripts/lib.sh): which of the
// machine's apt sources get the non-free component, and that install_missing
// writes that sources file only when the package is not installable, says so,
// and goes on without the package when it still cannot be had. apt-get, apt-cache
// and dpkg-query are stand-ins that record what they were asked. And what each of
// the run and test scripts builds.
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Files = QMap<QString, QByteArray>;

// Two stanzas, because the security archive has its own URI and suite. The comment line inside the
// first one must not end the stanza or reach the output.
const QByteArray kDebianSources = "Types: deb\n"
                                  "# a mirror snapshot\n"
                                  "URIs: http://archive.invalid/debian\n"
                                  "Suites: bookworm bookworm-updates\n"
                                  "Components: main\n"
                                  "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
                                  "\n"
                                  "Types: deb\n"
                                  "URIs: http://archive.invalid/debian-security\n"
                                  "Suites: bookworm-security\n"
                                  "Components: main\n"
                                  "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n";

// What kDebianSources has to turn into: the same stanzas in the same order, without the comment
// and with non-free in place of main, since main is already served by the original file.
const QByteArray kDebianNonFree = "Types: deb\n"
                                  "URIs: http://archive.invalid/debian\n"
                                  "Suites: bookworm bookworm-updates\n"
                                  "Components: non-free\n"
                                  "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
                                  "\n"
                                  "Types: deb\n"
                                  "URIs: http://archive.invalid/debian-security\n"
                                  "Suites: bookworm-security\n"
                                  "Components: non-free\n"
                                  "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n";

// Creates the missing parent directories and replaces an existing file. False means that it could
// not be opened or that the content was not taken whole.
bool writeFile(const QString &path, const QByteArray &content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return false;
    // Flushes the buffered content, and leaves no writer on a script that is about to be run:
    // Linux refuses to execute a file still open for writing.
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFile::ExeOwner | QFile::ExeUser);
    return true;
}

// A file that cannot be opened reads as empty, so a call log that was never created counts as no
// calls.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs a bash snippet with scripts/lib.sh sourced; its standard output and error.
int runWithLib(const QString &snippet, const QProcessEnvironment &env, QByteArray *out)
{
    // The result is the snippet's exit code, or -1 when bash did not start, ran over 30 seconds or
    // crashed. Because of set -e and pipefail, a failing command in the snippet normally ends it
    // with a non-zero code.
    QProcess p;
    p.setProcessEnvironment(env);
    // One stream for both outputs, so a message is found whichever of them the script writes it
    // to.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("bash"), {QStringLiteral("-c"),
                                     QStringLiteral("set -euo pipefail; source \"$LIB\"; ") + snippet});
    if (!p.waitForFinished(30000)) {
        // Kills the process and waits for its end, as a QProcess should not be destroyed while
        // running. *out is left as it was on this path.
        p.kill();
        p.waitForFinished();
        return -1;
    }
    *out = p.readAll();
    // After a crash exitCode() means nothing, so that case is folded into -1.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

} // namespace

// The tests run the real shell code against made-up system files. Each data row gets a directory
// of its own below mDir, named after its tag, so files and call logs of one row cannot leak into
// another.
class TestSetup : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir mDir;

    // The caller's environment plus the library's path and the two variables that point it at the
    // apt directory and os-release below root instead of the machine's own.
    QProcessEnvironment baseEnv(const QString &root) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LIB"), testenv::sourceDir() + QStringLiteral("/scripts/lib.sh"));
        env.insert(QStringLiteral("TELVANO_APT_DIR"), root + QStringLiteral("/etc/apt"));
        env.insert(QStringLiteral("TELVANO_OS_RELEASE"), root + QStringLiteral("/etc/os-release"));
        return env;
    }

private slots:
    // When this fails Qt Test runs none of the tests. That matters because path() is then empty,
    // and the roots built from it would lie at the top of the file system.
    void initTestCase() { QVERIFY(mDir.isValid()); }

    // The stanzas written for the given sources files (relative to /etc/apt).
    void nonFreeEntries_data()
    {
        QTest::addColumn<Files>("files");
        QTest::addColumn<QByteArray>("expected");

        // The added newline is the blank line that ends each written stanza, the last one
        // included; kDebianNonFree stops just before it.
        QTest::newRow("deb822, archive and security") << Files{{"sources.list.d/debian.sources", kDebianSources}}
                                                      << kDebianNonFree + "\n";
        // Of the options only signed-by is carried over, as a Signed-By field; arch is dropped.
        // The listed components, main and contrib, are replaced by non-free.
        QTest::newRow("one-line with options, source lines left out")
            << Files{{"sources.list", "# old style\n"
                                      "deb-src http://ftp.example.org/debian bookworm main\n"
                                      "deb [arch=amd64 signed-by=/usr/share/keyrings/x.gpg] "
                                      "http://ftp.example.org/debian bookworm main contrib\n"}}
            << QByteArray("Types: deb\nURIs: http://ftp.example.org/debian\nSuites: bookworm\n"
                          "Components: non-free\nSigned-By: /usr/share/keyrings/x.gpg\n\n");
        // A suite has to match as a whole: cloud-sdk-bookworm contains the codename and is still
        // left out. From the mixed entry only bookworm survives out of three suites, and only deb
        // out of two types.
        QTest::newRow("third-party archives and other suites left out")
            << Files{{"sources.list.d/vendor.list", "deb https://packages.example.com/apt cloud-sdk-bookworm main\n"},
                     {"sources.list.d/node.sources", "Types: deb\nURIs: https://deb.example.com/node_20.x\n"
                                                     "Suites: nodistro\nComponents: main\n"},
                     {"sources.list.d/mixed.sources", "Types: deb deb-src\nURIs: http://mirror.example/debian\n"
                                                      "Suites: bookworm stable trixie\nComponents: main\n"}}
            << QByteArray("Types: deb\nURIs: http://mirror.example/debian\nSuites: bookworm\n"
                          "Components: non-free\n\n");
        // Nothing qualifies, so the output is empty, without even a blank line, and the exit code
        // is still 0.
        QTest::newRow("disabled entry and deb-src only entry left out")
            << Files{{"sources.list.d/off.sources", "Types: deb\nURIs: http://off.example/debian\nSuites: bookworm\n"
                                                    "Components: main\nEnabled: no\n\n"
                                                    "Types: deb-src\nURIs: http://src.example/debian\n"
                                                    "Suites: bookworm\nComponents: main\n"}}
            << QByteArray();
        // The two lines differ in their component, main against contrib. That must not make them
        // two entries, since both would yield the same non-free stanza.
        QTest::newRow("the same archive twice written once")
            << Files{{"sources.list", "deb http://archive.invalid/debian bookworm main\n"},
                     {"sources.list.d/again.list", "deb http://archive.invalid/debian bookworm contrib\n"}}
            << QByteArray("Types: deb\nURIs: http://archive.invalid/debian\nSuites: bookworm\n"
                          "Components: non-free\n\n");
    }

    void nonFreeEntries()
    {
        // The Files alias is needed here: the comma in QMap<QString, QByteArray> would split the
        // macro's arguments.
        QFETCH(Files, files);
        QFETCH(QByteArray, expected);
        const QString root = mDir.path() + QLatin1Char('/') + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        QStringList paths;
        // QMap iterates in key order, so the paths are passed in the same order on every run,
        // sources.list before sources.list.d/again.list. The expected stanzas depend on that
        // order.
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            const QString path = root + QStringLiteral("/etc/apt/") + it.key();
            QVERIFY(writeFile(path, it.value()));
            // The path becomes part of a bash command line, and the quotes keep it one word there.
            paths << QLatin1Char('"') + path + QLatin1Char('"');
        }
        QByteArray out;
        QCOMPARE(runWithLib(QStringLiteral("debian_sources_nonfree bookworm ") + paths.join(QLatin1Char(' ')),
                            baseEnv(root), &out),
                 0);
        QCOMPARE(out, expected);
    }

    // install_missing with libfdk-aac-dev missing: when apt has it the sources are
    // left alone; otherwise the non-free file is written (and said so) and apt's
    // lists are read again. When the package is still not there, or its install
    // fails, the rest is installed and the set-up goes on without it.
    void installMissing_data()
    {
        QTest::addColumn<QString>("candidate"); // always, with-nonfree, never
        QTest::addColumn<bool>("installFails");
        QTest::addColumn<bool>("debianEntry");
        QTest::addColumn<bool>("fileWritten");
        // The last word of each successful install call, in call order, joined by spaces.
        QTest::addColumn<QString>("installed");
        // A piece of the output that must appear.
        QTest::addColumn<QString>("said");

        const QString without = QStringLiteral("libfdk-aac-dev cannot be installed: building without fdk-aac");
        // Two names in the installed column stand for two install calls, as only the last word of
        // a call is counted.
        QTest::newRow("installable already") << "always" << false << true << false << "cmake libfdk-aac-dev"
                                             << "installing Debian packages: libfdk-aac-dev";
        // Only the start of the message, because the path after it depends on the row's directory;
        // installMissing() checks the full line.
        QTest::newRow("installable with non-free") << "with-nonfree" << false << true << true
                                                   << "cmake libfdk-aac-dev" << "writing ";
        // The file is written in the hope of a candidate, apt-cache still answers (none), and the
        // package is given up.
        QTest::newRow("not in non-free either") << "never" << false << true << true << "cmake" << without;
        // The package would become available with the file, but there is no archive to write into
        // it, so none is made and the candidate stays (none).
        QTest::newRow("no Debian entry to extend") << "with-nonfree" << false << false << false << "cmake"
                                                   << "no Debian bookworm entry";
        // apt-cache offers the package from the start, so no file is written; it is the install
        // call itself that fails.
        QTest::newRow("its install fails") << "always" << true << true << false << "cmake" << without;
    }

    void installMissing()
    {
        QFETCH(QString, candidate);
        QFETCH(bool, installFails);
        QFETCH(bool, debianEntry);
        QFETCH(bool, fileWritten);
        QFETCH(QString, installed);
        QFETCH(QString, said);
        const QString root = mDir.path() + QStringLiteral("/install_") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        const QString nonFree = root + QStringLiteral("/etc/apt/sources.list.d/telvano-non-free.sources");
        const QString log = root + QStringLiteral("/calls");
        // The codename that picks the suites comes from this file here, whereas nonFreeEntries()
        // passes it as an argument.
        QVERIFY(writeFile(root + QStringLiteral("/etc/os-release"), "ID=debian\nVERSION_CODENAME=bookworm\n"));
        // The vendor entry has the suite stable, which does not match bookworm, so that row has no
        // entry to extend.
        QVERIFY(writeFile(root + QStringLiteral("/etc/apt/sources.list.d/") +
                              (debianEntry ? QStringLiteral("debian.sources") : QStringLiteral("vendor.list")),
                          debianEntry ? kDebianSources : "deb https://packages.example.com/apt stable main\n"));
        QVERIFY(writeFile(root + QStringLiteral("/packages.txt"), "# needed\ncmake\nlibfdk-aac-dev\n"));
        const QString bin = root + QStringLiteral("/bin");
        // Failing for every query makes both listed packages count as missing, whatever the
        // machine has installed.
        QVERIFY(writeFile(bin + QStringLiteral("/dpkg-query"), "#!/bin/sh\nexit 1\n", true));
        // The check stands before the logging, so a failed install leaves no line in the log and
        // its package is not counted as installed. Calls that do not name libfdk-aac-dev succeed
        // in every row.
        QVERIFY(writeFile(bin + QStringLiteral("/apt-get"),
                          "#!/bin/sh\n"
                          "case \"$*\" in *libfdk-aac-dev*) [ -n \"$FAKE_INSTALL_FAILS\" ] && exit 100 ;; esac\n"
                          "echo \"apt-get $*\" >>\"$FAKE_LOG\"\n",
                          true));
        QVERIFY(writeFile(bin + QStringLiteral("/sudo"), "#!/bin/sh\nexec \"$@\"\n", true));
        // The answer for with-nonfree hangs on the sources file itself: it changes from (none) to
        // a version as soon as the script has written the file, as with real apt after reading its
        // lists again.
        QVERIFY(writeFile(bin + QStringLiteral("/apt-cache"),
                          "#!/bin/sh\n"
                          "echo \"apt-cache $*\" >>\"$FAKE_LOG\"\n"
                          "echo \"$2:\"\n"
                          "if [ \"$FAKE_CANDIDATE\" = always ] || { [ \"$FAKE_CANDIDATE\" = with-nonfree ] && "
                          "[ -e \"$TELVANO_APT_DIR/sources.list.d/telvano-non-free.sources\" ]; }; then\n"
                          "  echo '  Candidate: 2.0.2-1'\n"
                          "else\n"
                          "  echo '  Candidate: (none)'\n"
                          "fi\n",
                          true));

        QProcessEnvironment env = baseEnv(root);
        env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("FAKE_LOG"), log);
        env.insert(QStringLiteral("FAKE_CANDIDATE"), candidate);
        if (installFails)
            env.insert(QStringLiteral("FAKE_INSTALL_FAILS"), QStringLiteral("1"));
        QByteArray out;
        // Success is expected in every row, also where the package cannot be had: doing without it
        // is no error.
        QCOMPARE(runWithLib(QStringLiteral("install_missing \"%1\"").arg(root + QStringLiteral("/packages.txt")), env,
                            &out),
                 0);
        QVERIFY2(out.contains(said.toUtf8()), out.constData());
        QCOMPARE(QFile::exists(nonFree), fileWritten);
        if (fileWritten) {
            QVERIFY2(out.contains("writing " + nonFree.toUtf8()), out.constData());
            const QByteArray written = readFile(nonFree);
            // Looks for the stanzas inside the file instead of comparing it whole, which leaves
            // room for other text around them.
            QVERIFY(written.contains(kDebianNonFree));
            // Read again once the file is there, before the package's install.
            const QByteArray calls = readFile(log);
            // One reading of the lists as usual and a second one for the new file.
            QCOMPARE(calls.count("apt-get update"), 2);
            // Where the package is given up, the last install call is the one for cmake, and its
            // place relative to the second update is not laid down.
            if (installed.contains(QLatin1String("libfdk-aac-dev")))
                QVERIFY(calls.lastIndexOf("apt-get update") < calls.lastIndexOf("apt-get install"));
        }
        // The packages that were installed, over every install call.
        QStringList packages;
        // For example, a line "apt-get install -y cmake" yields cmake. Had both packages gone into
        // one call, only the second would show and the comparison would fail.
        for (const QByteArray &line : readFile(log).split('\n')) {
            if (line.startsWith("apt-get install"))
                packages << QString::fromUtf8(line).split(QLatin1Char(' ')).last();
        }
        QCOMPARE(packages.join(QLatin1Char(' ')), installed);
    }

    // What each command builds: the run only the program it starts (beside the simulated
    // receiver too, which needs nothing else built), the test script everything. cmake,
    // ctest, dpkg-query, Python and the program are stand-ins that record their calls.
    void whatEachCommandBuilds_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("builds"); // the arguments after "cmake --build", -j left out
        QTest::addColumn<QString>("then");       // the start of the last recorded call
        QTest::newRow("run") << "run" << QStringList{"ROOT/build --target TelvanoSender"} << "sender";
        QTest::newRow("run beside the simulated receiver")
            << "run --simulated-receiver" << QStringList{"ROOT/build --target TelvanoSender"} << "python ROOT/tests/harness/harness.py";
        // Two build trees in this order, and no --target, which means everything in each of them.
        QTest::newRow("test") << "test" << QStringList{"ROOT/build", "ROOT/build-asan"} << "ctest";
    }

    void whatEachCommandBuilds()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, builds);
        QFETCH(QString, then);
        const QString root = mDir.path() + QStringLiteral("/commands_") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        // The scripts are copied and run from the row's directory. They have to find their tree
        // from their own location, or the recorded paths would not begin with ROOT.
        for (const char *name : {"run", "test", "lib.sh", "packages.txt", "test-packages.txt"}) {
            QVERIFY(writeFile(root + QStringLiteral("/scripts/") + QLatin1String(name),
                              readFile(testenv::sourceDir() + QStringLiteral("/scripts/") + QLatin1String(name)), true));
        }
        const QString log = root + QStringLiteral("/calls");
        const QString bin = root + QStringLiteral("/bin");
        QVERIFY(writeFile(bin + QStringLiteral("/dpkg-query"), "#!/bin/sh\necho 'install ok installed'\n", true));
        // Configuring makes the tree's build file, as CMake does.
        QVERIFY(writeFile(bin + QStringLiteral("/cmake"),
                          "#!/bin/sh\necho \"cmake $*\" >>\"$FAKE_LOG\"\n"
                          "while [ $# -gt 0 ]; do [ \"$1\" = -B ] && mkdir -p \"$2\" && touch \"$2/build.ninja\"; shift; done\n",
                          true));
        for (const char *name : {"ctest", "python"}) {
            QVERIFY(writeFile(bin + QLatin1Char('/') + QLatin1String(name),
                              QByteArray("#!/bin/sh\necho \"") + name + " $*\" >>\"$FAKE_LOG\"\n", true));
        }
        QVERIFY(writeFile(root + QStringLiteral("/build/bin/TelvanoSender"), "#!/bin/sh\necho \"sender $*\" >>\"$FAKE_LOG\"\n", true));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("FAKE_LOG"), log);
        env.insert(QStringLiteral("TELVANO_PYTHON"), bin + QStringLiteral("/python"));
        QStringList args = command.split(QLatin1Char(' '));
        // Only the first word names a script: "run --simulated-receiver" becomes the path of run
        // followed by its option.
        args[0] = root + QStringLiteral("/scripts/") + args[0];
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("bash"), args);
        QVERIFY(p.waitForFinished(30000));
        QVERIFY2(p.exitCode() == 0, p.readAll().constData());

        QStringList built, calls;
        // The number of jobs can differ between machines, so it is cut out before comparing.
        const QRegularExpression jobs(QStringLiteral(" -j \\d+"));
        for (QString line : QString::fromUtf8(readFile(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // With root as /tmp/a, "cmake --build /tmp/a/build --target TelvanoSender -j 8"
            // becomes "cmake --build ROOT/build --target TelvanoSender", and what follows "cmake
            // --build " goes into built. Configure calls lack that prefix and land only in calls.
            line.replace(root, QStringLiteral("ROOT")).remove(jobs);
            calls << line;
            if (line.startsWith(QLatin1String("cmake --build ")))
                built << line.mid(int(strlen("cmake --build ")));
        }
        // Compares the whole list, so an extra build fails as much as a missing one or a changed
        // order.
        QCOMPARE(built, builds);
        // last() needs a non-empty list. The comparison above ensures it, as each row expects at
        // least one build and a mismatch returns there.
        QVERIFY2(calls.last().startsWith(then), qPrintable(calls.join(QLatin1Char('\n'))));
    }
};

// The tests need only files and processes, so a core application will do and no display is
// required.
QTEST_GUILESS_MAIN(TestSetup)
#include "tst_setup.moc"
