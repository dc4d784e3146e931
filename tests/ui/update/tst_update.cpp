// The update checker against a local update service: the check's body and
// header, each kind of answer, the 12 s time-out, the installer's download and
// MD5 check, and what is opened; the two dialogs on the harness's screen.
#include "core/transfer/versionupdate.h"
#include "logging/destination.h"
#include "logging/logger.h"
#include "platform/fake/fake_process.h"
#include "ui/messagebox.h"
#include "ui/updatedialogs.h"
#include "ui/updatemanager.h"

#include "../../core/transfer/servers.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QFontInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTextEdit>
#include <QTranslator>
#include <QMutex>
#include <QtTest>

using namespace transfertest;

namespace {

// Qt's debug output and the program's logger (its writer thread) land here.
QStringList g_log;
// Held around each read and write of g_log, because logger lines can arrive on another thread
// while a test searches the list.
QMutex g_logMutex;
// The handler that was active before collect was installed. It stays null until initTestCase sets
// it, so collect tests it before forwarding.
QtMessageHandler g_previous = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        // The inner block ends the lock before the message is forwarded, so a slow previous
        // handler does not hold up other threads that want to log.
        QMutexLocker lock(&g_logMutex);
        g_log.append(text);
    }
    if (g_previous)
        g_previous(type, context, text);
}

// The level is ignored: a line of any level that reaches this destination is kept as plain text.
void collectLogger(const QString &message, Logging::Level)
{
    QMutexLocker lock(&g_logMutex);
    g_log.append(message);
}

// Substring search over the lines gathered since the last clearLog. Logger lines come from a
// writer thread and may lag behind the action that caused them, so a test that expects such a line
// soon polls this with QTRY_VERIFY_WITH_TIMEOUT rather than asking once.
bool logged(const QString &part)
{
    QMutexLocker lock(&g_logMutex);
    for (const QString &line : g_log)
        if (line.contains(part))
            return true;
    return false;
}

void clearLog()
{
    QMutexLocker lock(&g_logMutex);
    g_log.clear();
}

// Finds a child by object name and type. A wrong name ends the whole test program through qFatal,
// so callers can use the result without a null check.
template <class T>
T *child(QWidget *parent, const char *name)
{
    T *found = parent->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// The texts of the message boxes on the screen.
QStringList boxTexts()
{
    QStringList texts;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        // Hidden boxes remain in the list of top-level widgets until they are deleted, so
        // visibility is tested as well as the type.
        if (qobject_cast<messageBox *>(widget) && widget->isVisible())
            texts << widget->findChild<QLabel *>(QStringLiteral("label_middle"))->text();
    }
    return texts;
}

// Runs the application's loop until something ends it, or returns 99 after ms.
int runUntilExit(int ms)
{
    // The timer is local, so it dies when the loop returns and a late timeout cannot end a loop
    // started by a later call.
    QTimer guard;
    guard.setSingleShot(true);
    // 99 marks the guard's own exit. The tests expect 0 when the program ends itself, so the two
    // outcomes can be told apart by the return value.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(ms);
    return QCoreApplication::exec();
}

// Sets the skipped version in the settings file that VersionUpdate names. A negative version
// removes the key, which is the state "nothing stored", not the same as storing a number. The
// settings object goes out of scope on return, which writes the change out.
void setSkip(int version)
{
    QSettings settings(VersionUpdate::settingsPath(), QSettings::IniFormat);
    if (version < 0)
        settings.remove(QStringLiteral("Update/SkipVersionNumber"));
    else
        settings.setValue(QStringLiteral("Update/SkipVersionNumber"), version);
}

// The service paths do not depend on the screen: they run on one of the three.
#define NETWORK_RUN_ONLY()                                                                      \
    if (QGuiApplication::primaryScreen()->geometry().width() != 1920)                           \
        QSKIP("the update service paths run on the 1920 screen");

// The fixed sizes expected of the two dialogs on a screen of the given width; dialogsOnThisScreen
// looks the row up by width.
struct ScreenCase
{
    int width;
    QSize message, progress;
};

const ScreenCase kScreens[] = {
    {1366, {341, 255}, {341, 113}},
    {1920, {480, 360}, {480, 160}},
    {2560, {640, 480}, {640, 213}},
};

} // namespace

// QtTest runs initTestCase once, then calls init and cleanup around each test and each data row.
// The three servers live for the whole run, while the process fake, the stored skip version, the
// log and the download folder are reset for each row. A slot ending in _data supplies the rows for
// the slot of the same name.
class TestUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Installed before anything else, so that messages from the server start-up are collected
        // too.
        g_previous = qInstallMessageHandler(collect);
        // The logger drops lines below its level, so the lowest level is set to let the traced
        // lines reach collectLogger.
        Logging::Logger::instance().setLoggingLevel(Logging::TraceLevel);
        Logging::Logger::instance().addDestination(Logging::MakeFunctorDestination(collectLogger));
        m_folder = testenv::tmpDir() + QStringLiteral("/update");
        // The servers are given this folder: answer files lie directly in it and are asked for
        // under answer/, installers lie in files/ and are asked for under files/.
        QDir().mkpath(m_folder + QStringLiteral("/files"));
        QVERIFY(m_server.start(QStringLiteral("tests/ui/update/updateserver.py"), {m_folder}));
        // Two HTTPS servers for the installers: this test trusts the first one's certificate only.
        QVERIFY(QSslSocket::supportsSsl());
        // Each list is {certificate, key}. Appended to the folder argument, it makes the same
        // script serve HTTPS, while the first server gets the folder alone and speaks plain HTTP.
        const QStringList trusted = makeCertificate(QStringLiteral("trusted"));
        const QStringList untrusted = makeCertificate(QStringLiteral("untrusted"));
        QVERIFY(!trusted.isEmpty() && !untrusted.isEmpty());
        QVERIFY(m_tlsServer.start(QStringLiteral("tests/ui/update/updateserver.py"), QStringList{m_folder} + trusted));
        QVERIFY(m_untrustedServer.start(QStringLiteral("tests/ui/update/updateserver.py"),
                                        QStringList{m_folder} + untrusted));
        // The default configuration is copied, extended and set back. Only connections set up
        // afterwards pick it up, so this has to happen before a test creates its UpdateManager.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(trusted.first());
        QSslConfiguration::setDefaultConfiguration(tls);
    }

    void init()
    {
        clearLog();
        // A new fake for each row means that opened() starts empty. It is registered before the
        // code under test runs, so that opening a file or folder is recorded here instead of
        // reaching the desktop.
        m_process.reset(new platform::FakeProcess);
        platform::Registry<platform::Process>::set(m_process.data());
        // closeVersusHide stores version 12 in one of its rows; without this removal the value
        // would carry over into later rows and runs.
        setSkip(-1);
        // installer() tests whether the saved file exists, so an installer left by an earlier row
        // would spoil the result. Files are removed, subfolders stay.
        QDir downloads(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        for (const QString &name : downloads.entryList(QDir::Files))
            downloads.remove(name);
    }

    void cleanup()
    {
        // The registry holds a bare pointer, so it is cleared before the next init replaces and
        // deletes the fake.
        platform::Registry<platform::Process>::set(nullptr);
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            // A box left open by one test would show up in boxTexts() of the next. The loop runs
            // over a returned copy of the widget list, so deleting a box does not disturb it.
            if (qobject_cast<messageBox *>(widget))
                delete widget;
        }
    }

    void checkRequest()
    {
        // QSKIP returns from the function in which it is expanded, so the macro has to stand in
        // the test body itself, ahead of any work.
        NETWORK_RUN_ONLY();
        // An answer without an update makes the manager emit EventAlreadyNewestVersion, which
        // gives the test a definite end to wait for.
        writeAnswer(QStringLiteral("newest.json"), R"({"status":"ok","need_update":false})");
        UpdateManager manager(nullptr);
        QSignalSpy newest(&manager, &UpdateManager::EventAlreadyNewestVersion);
        // The key holds the characters that separate form fields, and the version name holds a
        // space and Chinese text. Sent unescaped, k+1&x=y would be read as two fields; escaped it
        // is k%2B1%26x%3Dy.
        manager.checkForUpdate(QStringLiteral("k+1&x=y"), QStringLiteral("Telvano Sender"),
                               m_server.url(QStringLiteral("answer/newest.json")), QStringLiteral("7"),
                               QStringLiteral("1.0.1 测试"));
        QTRY_COMPARE_WITH_TIMEOUT(newest.count(), 1, 10000);
        // The manager has sent one check by now, so the newest record on the plain server is that
        // check.
        const QJsonObject post = m_server.requests().last();
        QCOMPARE(post.value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
        QCOMPARE(post.value(QStringLiteral("type")).toString(), QStringLiteral("application/x-www-form-urlencoded"));
        const QByteArray body = post.value(QStringLiteral("body")).toString().toLatin1();
        // Language and country are expected as zh and CN on any machine, while name_local follows
        // the system's locale. That is why the literal stops at name_local= and the value is
        // compared separately.
        const QByteArray start = "name_app_key=k%2B1%26x%3Dy&name_package_name=Telvano%20Sender"
                                 "&name_version_code=7&name_version_name=1.0.1%20%E6%B5%8B%E8%AF%95"
                                 "&name_language=zh&name_country=CN&name_local=";
        QVERIFY2(body.startsWith(start), body.constData());
        // The rest in order, read back the way a form server reads it.
        const QList<QByteArray> pairs = body.split('&');
        // Splitting at & is reliable because an & inside a value travels as %26. Ten pairs also
        // shows that no extra field was added.
        QCOMPARE(pairs.size(), 10);
        const QByteArray names[] = {"name_app_key", "name_package_name", "name_version_code", "name_version_name",
                                    "name_language", "name_country", "name_local", "name_finger_print",
                                    "name_platform", "name_model"};
        for (int i = 0; i < 10; ++i)
            QCOMPARE(pairs.at(i).split('=').value(0), names[i]);
        // mid() cuts off the field name with its equals sign: "name_local=" is 11 characters, and
        // "name_finger_print=" in the next check is 18.
        QCOMPARE(QByteArray::fromPercentEncoding(pairs.at(6).mid(11)), QLocale::system().name().toUtf8());
        QCOMPARE(QByteArray::fromPercentEncoding(pairs.at(7).mid(18)), QHostInfo::localHostName().toUtf8());
        QCOMPARE(pairs.at(8), QByteArray("name_platform=linux"));
        QCOMPARE(pairs.at(9), QByteArray("name_model=null"));
        QVERIFY(logged(QStringLiteral("APP_KEY:k+1&x=y")));
        QVERIFY(logged(QStringLiteral("update timer start")));
        QVERIFY(logged(QStringLiteral("already newest version")));
    }

    void answers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("skip"); // -1: none stored
        // How many times EventAlreadyNewestVersion is expected. It is independent of the offered
        // column: a skipped version gives neither signal.
        QTest::addColumn<int>("newest");
        QTest::addColumn<bool>("offered");
        // Empty means that no particular log line is looked for.
        QTest::addColumn<QString>("logLine");
        QTest::newRow("newest") << QByteArray(R"({"status":"ok","need_update":false,"version_code":"9"})") << -1
                                << 1 << false << "already newest version";
        // 43 differs from the stored 42, so the version is offered. The next row answers with 42
        // itself and is dropped.
        QTest::newRow("new version") << QByteArray(R"({"status":"ok","need_update":true,"version_code":"43"})")
                                     << 42 << 0 << true << "VersionCode: 43  skipVersionCode: 42 forceUpdate:0";
        QTest::newRow("skipped version")
            << QByteArray(R"({"status":"ok","need_update":true,"version_code":"42"})") << 42 << 0 << false
            << "this is skip version";
        // With nothing stored the skip version reads as 0, and Qt's number conversion also gives 0
        // for "x". The two are equal, so the answer is treated as a skipped version.
        QTest::newRow("version not a number skips against none")
            << QByteArray(R"({"status":"ok","need_update":true,"version_code":"x"})") << -1 << 0 << false
            << "this is skip version";
        // need_update is true here and still has no effect: a status other than exactly "ok" ends
        // as "already newest".
        QTest::newRow("status not ok") << QByteArray(R"({"status":"fail","need_update":true})") << -1 << 1 << false
                                       << "already newest version";
        QTest::newRow("status case counts") << QByteArray(R"({"status":"OK","need_update":true})") << -1 << 1
                                            << false << "already newest version";
        // An unreadable answer still emits the newest signal, so a caller waiting for the outcome
        // is released. The next row is valid JSON of the wrong shape and produces no signal at
        // all.
        QTest::newRow("bad JSON") << QByteArray("{status: ok") << -1 << 1 << false << "version check failed";
        QTest::newRow("not an object") << QByteArray(R"(["ok"])") << -1 << 0 << false << "";
    }

    void answers()
    {
        NETWORK_RUN_ONLY();
        QFETCH(QByteArray, answer);
        QFETCH(int, skip);
        QFETCH(int, newest);
        QFETCH(bool, offered);
        QFETCH(QString, logLine);
        // Stored before the manager exists, so that the check finds the row's value whenever it
        // reads the settings.
        setSkip(skip);
        writeAnswer(QStringLiteral("row.json"), answer);
        QWidget window;
        window.show();
        UpdateManager manager(&window);
        QSignalSpy newestSpy(&manager, &UpdateManager::EventAlreadyNewestVersion);
        QSignalSpy offers(manager.versionUpdate(), &VersionUpdate::EventNewVersion);
        manager.checkForUpdate(QStringLiteral("key"), QStringLiteral("app"), m_server.url(QStringLiteral("answer/row.json")),
                               QStringLiteral("1"), QStringLiteral("1.0"));
        QTRY_VERIFY_WITH_TIMEOUT(logged(QString::fromUtf8(answer)), 10000); // the answer arrived
        // Some rows expect no signal, and an absence cannot be waited for. The short wait lets the
        // handling of the logged answer finish before the counts are taken.
        QTest::qWait(100);
        QCOMPARE(newestSpy.count(), newest);
        QCOMPARE(offers.count(), offered ? 1 : 0);
        QCOMPARE(manager.messageDialog()->isVisible(), offered);
        // An offer takes the main window's place, so exactly one of the two is visible.
        QCOMPARE(window.isVisible(), !offered);
        if (!logLine.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(logged(logLine), 3000);
        // None of these answers names an installer, so none is refused.
        QVERIFY(!logged(QStringLiteral("installer URL refused")));
    }

    void noAnswerWithin12Seconds()
    {
        NETWORK_RUN_ONLY();
        UpdateManager manager(nullptr);
        QSignalSpy newest(&manager, &UpdateManager::EventAlreadyNewestVersion);
        QElapsedTimer sent;
        // The service accepts this request but sends no reply within the waiting time, so only the
        // checker's own timer can end it.
        manager.checkForUpdate(QStringLiteral("key"), QStringLiteral("app"), m_server.url(QStringLiteral("silent")),
                               QStringLiteral("1"), QStringLiteral("1.0"));
        // Started just after the request went out, so the measured time can be slightly shorter
        // than the real one. The 11900 ms limit below allows 100 ms for that, and the 20 s wait
        // bounds the other side.
        sent.start();
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("check timeout")), 20000);
        QVERIFY2(sent.elapsed() >= 11900, qPrintable(QString::number(sent.elapsed())));
        // The abort's own code: OperationCanceledError.
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("update request errorCode is %1")
                                            .arg(int(QNetworkReply::OperationCanceledError))),
                                 3000);
        // A time-out is not reported as "already newest", unlike an answer that cannot be parsed.
        QCOMPARE(newest.count(), 0);
    }

    // Where the answer sends the download, and what comes of it: an address that will
    // not be fetched is told in the offer itself, which then has no Upgrade.
    void installer_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("rightMd5");
        QTest::addColumn<QString>("check");     // the server asked: "http" or "https"
        QTest::addColumn<QString>("installer"); // where the answer sends the download
        QTest::addColumn<QString>("opened");    // "file", "folder" or "" for nothing
        QTest::addColumn<QString>("label");     // the progress dialog's text; empty: no download at all
        QTest::addColumn<QString>("why");       // the reason a refusal's box gives
        const QString https = QStringLiteral("an installer is fetched over HTTPS only.");
        const QString ownHost = QStringLiteral(
            "an answer that came over plain HTTP may name an installer on the update service's own host only.");
        QTest::newRow("MD5 matches") << "setup.deb" << true << "http" << "https" << "file" << "CheckingFile" << QString();
        QTest::newRow("MD5 differs") << "setup.deb" << false << "http" << "https" << "" << "CheckingFileFailed" << QString();
        // The MD5 is right, yet a script is not opened itself: the folder that holds it is opened
        // instead.
        QTest::newRow("runnable installer") << "setup.sh" << true << "http" << "https" << "folder" << "CheckingFile" << QString();
        QTest::newRow("plain HTTP from the service itself") << "setup.deb" << true << "http" << "http" << "" << ""
                                                              << https;
        // This row and the next name the same installer address. Only the scheme of the check
        // differs: a plain answer is held to its own host, an HTTPS answer may name another one.
        QTest::newRow("HTTPS on another host after a plain check")
            << "setup.deb" << true << "http" << "https other host" << "" << "" << ownHost;
        QTest::newRow("HTTPS on another host after an HTTPS check")
            << "setup.deb" << true << "https" << "https other host" << "file" << "CheckingFile" << QString();
        // The address passes the rules, so the upgrade is offered. The failure comes later, when
        // the TLS connection is made, and shows in the progress dialog instead of the offer.
        QTest::newRow("certificate not trusted") << "setup.deb" << true << "http" << "https untrusted" << ""
                                                 << "DownloadError" << QString();
        // An HTTPS check lifts the limit on the host but not the demand for HTTPS, so a file:
        // address is still refused.
        QTest::newRow("not a web address") << "setup.deb" << true << "https" << "file" << "" << "" << https;
    }

    void installer()
    {
        NETWORK_RUN_ONLY();
        QFETCH(QString, file);
        QFETCH(bool, rightMd5);
        QFETCH(QString, check);
        QFETCH(QString, installer);
        QFETCH(QString, opened);
        QFETCH(QString, label);
        QFETCH(QString, why);
        const QByteArray bytes = content(300 * 1024);
        {
            QFile out(m_folder + QStringLiteral("/files/") + file);
            QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(bytes);
        }
        // The wrong value is well formed, 32 hex digits, so the row tests a mismatch and not a
        // malformed checksum.
        const QByteArray md5 = rightMd5 ? QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()
                                        : QByteArray("0123456789abcdef0123456789abcdef");
        // Gives the server's address with the https scheme in place of http; the host and port
        // stay as they are.
        const auto https = [](const PythonServer &server) { return server.url(QString()).replace("http:", "https:"); };
        QString base = https(m_tlsServer);
        if (installer == QLatin1String("http"))
            base = m_server.url(QString());
        else if (installer == QLatin1String("https other host"))
            base.replace(QLatin1String("127.0.0.1"), QLatin1String("localhost")); // the same server under another name
        else if (installer == QLatin1String("https untrusted"))
            base = https(m_untrustedServer);
        else if (installer == QLatin1String("file"))
            base = QUrl::fromLocalFile(m_folder).toString() + QLatin1Char('/');
        // The three-argument arg() fills %1, %2 and %3 in a single pass, so a percent sign inside
        // an inserted address is not taken for another placeholder.
        writeAnswer(QStringLiteral("installer.json"),
                    QStringLiteral(R"({"status":"ok","need_update":true,"version_code":"50","md5Code":"%1",)"
                                   R"("app_url":"%2files/%3","update_info":"new"})")
                        .arg(QString::fromLatin1(md5), base, file)
                        .toUtf8());
        QWidget window;
        // Shown first, so that the check after the offer can prove that the offer hid it.
        window.show();
        UpdateManager manager(&window);
        QSignalSpy failed(manager.versionUpdate(), &VersionUpdate::EventCheckingFileFailed);
        const QString checkAt = check == QLatin1String("https") ? https(m_tlsServer) : m_server.url(QString());
        manager.checkForUpdate(QStringLiteral("key"), QStringLiteral("app"),
                               checkAt + QStringLiteral("answer/installer.json"), QStringLiteral("1"),
                               QStringLiteral("1.0"));
        QTRY_VERIFY_WITH_TIMEOUT(manager.messageDialog()->isVisible(), 10000);
        QVERIFY(!window.isVisible());
        // Counted before the choice is made. The check itself is a POST and does not enter the
        // number.
        const int getsBefore = countGets();
        const QString saved = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + '/' + file;
        QPushButton *upgrade = child<QPushButton>(manager.messageDialog(), "BtnOk");
        const QString offerText = child<QTextEdit>(manager.messageDialog(), "updateContentLable")->toPlainText();
        if (label.isEmpty()) {
            // Refused: the offer says which address and why before the user chooses, and
            // offers no upgrade; Cancel brings the window back, and nothing is fetched.
            const QString refusal = QStringLiteral("The installer %1 was refused: %2")
                                        .arg(base + QStringLiteral("files/") + file, why);
            // The refusal comes first and the release text "new" follows after a blank line, so
            // the user sees both in one dialog.
            QCOMPARE(offerText, refusal + QStringLiteral("\n\nnew"));
            QVERIFY(!upgrade->isVisible());
            QVERIFY(boxTexts().isEmpty());
            QTest::mouseClick(child<QPushButton>(manager.messageDialog(), "BtnCancel"), Qt::LeftButton);
            QVERIFY(!manager.messageDialog()->isVisible());
            // 99 means that a full second passed with nothing ending the program. The running loop
            // also gives an unwanted download time to start, which the next line would notice.
            QCOMPARE(runUntilExit(1000), 99);
            QCOMPARE(countGets(), getsBefore);
            QVERIFY(window.isVisible());
            QVERIFY(logged(QStringLiteral("installer URL refused: ") + base + QStringLiteral("files/") + file + " ("));
            QVERIFY(m_process->opened().isEmpty());
            QVERIFY(!QFileInfo::exists(saved));
            return;
        }
        QCOMPARE(offerText, QStringLiteral("new"));
        QVERIFY(upgrade->isVisible());
        QTest::mouseClick(upgrade, Qt::LeftButton);
        QVERIFY(!manager.messageDialog()->isVisible());

        // Rows that open nothing must run out the guard, so they get 4 s; the others end as soon
        // as the installer or folder is opened and need the 15 s only as a limit.
        const int rc = runUntilExit(opened.isEmpty() ? 4000 : 15000);
        QCOMPARE(rc, opened.isEmpty() ? 99 : 0); // only the install step ends the program
        const auto calls = m_process->opened();
        if (opened == QLatin1String("file")) {
            // Comparing the whole list proves there was exactly one call, with the saved file as
            // its argument.
            QCOMPARE(calls, (QVector<QPair<QString, QString>>{{"open", saved}}));
        } else if (opened == QLatin1String("folder")) {
            QCOMPARE(calls, (QVector<QPair<QString, QString>>{{"open", QFileInfo(saved).absolutePath()}}));
        } else {
            QVERIFY(calls.isEmpty());
        }
        QVERIFY(!logged(QStringLiteral("installer URL refused")));
        QVERIFY(boxTexts().isEmpty());
        QVERIFY(manager.progressDialog()->isVisible());
        QCOMPARE(child<QLabel>(manager.progressDialog(), "progressLable")->text(), label);
        if (label == QLatin1String("DownloadError")) {
            QVERIFY(!QFileInfo::exists(saved));
        } else if (rightMd5) {
            QCOMPARE(fileSha256(saved), sha256(bytes));
            // The masked permissions must be empty: a downloaded file carries no execute bit for
            // owner, group or others.
            QCOMPARE(QFileInfo(saved).permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther),
                     QFile::Permissions());
            QVERIFY(logged(QStringLiteral("UpdateManager: Md5 correct:") + QString::fromLatin1(md5)));
        } else {
            // On a mismatch the failure is signalled once and the file is deleted, so a bad
            // download cannot be opened later from the folder.
            QCOMPARE(failed.count(), 1);
            QVERIFY(!QFileInfo::exists(saved));
            QVERIFY(logged(QStringLiteral("UpdateManager: Md5 in server 0123456789abcdef0123456789abcdef")));
            QVERIFY(logged(QStringLiteral("MD5 check failed")));
        }
    }

    void verifyTable_data()
    {
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("ok");
        const QString right = QString::fromLatin1(QCryptographicHash::hash("abc", QCryptographicHash::Md5).toHex());
        QTest::newRow("equal") << right << true;
        // toHex() writes lower-case digits and the comparison is by exact text, so the same digest
        // in capitals does not match.
        QTest::newRow("upper case differs") << right.toUpper() << false;
        // The last digit becomes 0, or 1 if it already was 0, so the value is certain to differ.
        // The digest of "abc" ends in 2, which makes it 0 here.
        QTest::newRow("one digit off") << right.left(31) + (right.endsWith('0') ? "1" : "0") << false;
        QTest::newRow("prefix") << right.left(16) << false;
        QTest::newRow("empty") << QString() << false;
    }

    void verifyTable()
    {
        QFETCH(QString, expected);
        QFETCH(bool, ok);
        const QString path = testenv::tmpDir() + QStringLiteral("/verify.bin");
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write("abc");
        // Closing flushes the three bytes to disk; verifyDownload opens the file by path and would
        // otherwise find it empty.
        out.close();
        QCOMPARE(VersionUpdate::verifyDownload(path, expected), ok);
        // A mismatch removes the file. With an empty expected value the check also returns false,
        // but the file is left in place.
        QCOMPARE(QFileInfo::exists(path), ok || expected.isEmpty());
    }

    void dialogsOnThisScreen()
    {
        const int width = QGuiApplication::primaryScreen()->geometry().width();
        // Stays null when the screen's width is not in the table, and the QVERIFY below then stops
        // the test before it is used.
        const ScreenCase *screen = nullptr;
        for (const ScreenCase &c : kScreens)
            if (c.width == width)
                screen = &c;
        QVERIFY(screen);
        UpdateMessageDialog message;
        UpdateProgressDialog progress;
        QCOMPARE(message.size(), screen->message);
        // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
        QCOMPARE(message.minimumSize(), message.maximumSize());
        QCOMPARE(progress.size(), screen->progress);
        QCOMPARE(progress.minimumSize(), progress.maximumSize());
        // Qt adds the title hint to a window that has the others.
        QCOMPARE(message.windowFlags() & ~Qt::WindowType_Mask & ~Qt::WindowTitleHint,
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowStaysOnTopHint
                     | Qt::WindowCloseButtonHint);
        QCOMPARE(progress.windowFlags() & ~Qt::WindowType_Mask,
                 Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowStaysOnTopHint);
        QCOMPARE(message.windowTitle(), QStringLiteral("updateTip"));
        QCOMPARE(progress.windowTitle(), QStringLiteral("Dialog"));
        // The YaHei name reaches the bundled CJK font through fonts.conf.
        for (QWidget *widget : {static_cast<QWidget *>(child<QTextEdit>(&message, "updateContentLable")),
                                static_cast<QWidget *>(child<QPushButton>(&message, "BtnOk")),
                                static_cast<QWidget *>(child<QLabel>(&progress, "progressLable")),
                                static_cast<QWidget *>(child<QDialogButtonBox>(&progress, "buttonBox"))}) {
            // font() is the family that was asked for, QFontInfo the one actually used. Checking
            // both shows that the request is unchanged and that the font substitution works.
            QCOMPARE(widget->font().family(), QStringLiteral("微软雅黑"));
            QCOMPARE(QFontInfo(widget->font()).family(), QStringLiteral("WenQuanYi Micro Hei"));
        }
        // The bar stands at 12 from construction; EventDownloadStart sets it to 0, which
        // progress() checks.
        QCOMPARE(child<QProgressBar>(&progress, "progressBar")->value(), 12);
    }

    void translations()
    {
        QTranslator zh;
        QVERIFY(zh.load(QStringLiteral(":/res/res/zh.qm")));
        // Installed before the dialogs are built, because they take their texts during
        // construction.
        QCoreApplication::installTranslator(&zh);
        UpdateMessageDialog message;
        UpdateProgressDialog progress;
        QCOMPARE(child<QPushButton>(&message, "BtnCancel")->text(), QStringLiteral("取消"));
        // Only the Cancel texts change under this translation. Upgrade, Ignore and the status text
        // keep their source wording.
        QCOMPARE(child<QPushButton>(&message, "BtnOk")->text(), QStringLiteral("Upgrade"));
        QCOMPARE(child<QPushButton>(&message, "BtnIgnore")->text(), QStringLiteral("Ignore"));
        QCOMPARE(child<QDialogButtonBox>(&progress, "buttonBox")->button(QDialogButtonBox::Cancel)->text(),
                 QStringLiteral("取消"));
        progress.EventCheckingFile();
        QCOMPARE(child<QLabel>(&progress, "progressLable")->text(), QStringLiteral("CheckingFile"));
        // Later tests compare untranslated texts. If a check above fails, the function returns
        // before this line and the translator's destructor removes it instead.
        QCoreApplication::removeTranslator(&zh);
    }

    void sizeText_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("1023") << "C" << qint64(1023) << "1023 Bytes";
        // 1536 / 1024 = 1.5, printed with two decimals. Plain byte counts such as 1023 have none.
        QTest::newRow("1536") << "C" << qint64(1536) << "1.50 KB";
        QTest::newRow("1048576") << "C" << qint64(1048576) << "1.00 MB";
        QTest::newRow("grouped bytes") << "en_US" << qint64(1023) << "1,023 Bytes";
        QTest::newRow("grouped KB") << "en_US" << qint64(1023 * 1024 + 512) << "1,023.50 KB";
        // 1048575 / 1024 is 1023.999, which rounds to 1,024.00. The unit is chosen from the
        // unrounded size, so it stays KB; one byte more gives 1.00 MB.
        QTest::newRow("just under 1 MB") << "en_US" << qint64(1048575) << "1,024.00 KB";
        QTest::newRow("GB") << "en_US" << qint64(3) * 1024 * 1024 * 1024 << "3.00 GB";
        // GB is the largest unit, so 2048 GB is not turned into a larger one.
        QTest::newRow("beyond GB stays GB") << "en_US" << qint64(2048) * 1024 * 1024 * 1024 << "2,048.00 GB";
        QTest::newRow("German") << "de_DE" << qint64(1023 * 1024 + 512) << "1.023,50 KB";
    }

    void sizeText()
    {
        QFETCH(QString, locale);
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        const QLocale before;
        QLocale::setDefault(QLocale(locale));
        const QString got = UpdateProgressDialog::sizeText(bytes);
        // Put back before the comparison, since a failing QCOMPARE returns at once and would leave
        // the row's locale set for later tests.
        QLocale::setDefault(before);
        QCOMPARE(got, text);
    }

    void progress()
    {
        QLocale::setDefault(QLocale(QStringLiteral("en_US")));
        UpdateProgressDialog dialog;
        dialog.EventDownloadStart();
        QVERIFY(dialog.isVisible());
        QCOMPARE(child<QProgressBar>(&dialog, "progressBar")->value(), 0);
        // 512 * 100 / 2048 = 25, and the label shows each size in its own unit.
        dialog.EventDownloadProgress(512, 2048);
        QCOMPARE(child<QProgressBar>(&dialog, "progressBar")->value(), 25);
        QCOMPARE(child<QLabel>(&dialog, "progressLable")->text(), QStringLiteral("Updating(512 Bytes/2.00 KB)"));
        // A total of 0 means that the size is unknown. No percentage can be formed from it, so the
        // bar keeps its last value, 25.
        dialog.EventDownloadProgress(700, 0);
        QCOMPARE(child<QProgressBar>(&dialog, "progressBar")->value(), 25);
        dialog.EventDownloadError();
        QCOMPARE(child<QLabel>(&dialog, "progressLable")->text(), QStringLiteral("DownloadError"));
        QLocale::setDefault(QLocale::c());
        // Its Cancel button ends the program.
        QTimer::singleShot(100, [&dialog] {
            child<QDialogButtonBox>(&dialog, "buttonBox")->button(QDialogButtonBox::Cancel)->click();
        });
        QCOMPARE(runUntilExit(5000), 0);
        QVERIFY(logged(QStringLiteral("UpdateProgressDialog closeEvent")));
    }

    void releaseTextIsPlain()
    {
        UpdateMessageDialog dialog;
        // The release text is percent-encoded UTF-8: %0A is a line break and %3Cb%3E is <b>. It
        // has to be decoded, and the tags must then appear as characters and not as bold type.
        dialog.Slot_EventNewVersion(
            R"({"version_code":"12","force_update":true,"update_info":"%E6%96%B0%E7%89%88%0A%3Cb%3Ebold%3C%2Fb%3E"})");
        QVERIFY(dialog.isVisible());
        QCOMPARE(child<QTextEdit>(&dialog, "updateContentLable")->toPlainText(), QStringLiteral("新版\n<b>bold</b>"));
        QVERIFY(child<QTextEdit>(&dialog, "updateContentLable")->isReadOnly());
        QVERIFY(!child<QPushButton>(&dialog, "BtnIgnore")->isVisible()); // forced: no skipping
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("VersionCode: 12  skipVersionCode: 0 forceUpdate:1")), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("Update Result: ")), 3000);
    }

    void closeVersusHide_data()
    {
        // Either "close" for the window's close button or the object name of the button to click.
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("storedSkip");
        QTest::newRow("close button ends the program") << "close" << 0 << 0;
        QTest::newRow("Cancel hides") << "BtnCancel" << 99 << 0;
        QTest::newRow("Ignore hides and stores the version") << "BtnIgnore" << 99 << 12;
    }

    void closeVersusHide()
    {
        QFETCH(QString, how);
        QFETCH(int, exitCode);
        QFETCH(int, storedSkip);
        QWidget window;
        UpdateManager manager(&window);
        UpdateMessageDialog *dialog = manager.messageDialog();
        window.hide();
        // The slot is called directly, so no server is needed and the test runs on each of the
        // screens.
        dialog->Slot_EventNewVersion(R"({"version_code":"12","update_info":"x"})");
        QVERIFY(dialog->isVisible());
        QVERIFY(child<QPushButton>(dialog, "BtnIgnore")->isVisible());
        // exit() has no effect before the loop is running, so the action is delayed until
        // runUntilExit has started it.
        QTimer::singleShot(100, [dialog, how] {
            if (how == QLatin1String("close"))
                dialog->close();
            else
                QTest::mouseClick(child<QPushButton>(dialog, how.toLatin1().constData()), Qt::LeftButton);
        });
        QCOMPARE(runUntilExit(1500), exitCode);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(VersionUpdate::readSkipVersion(), storedSkip);
        if (how != QLatin1String("close"))
            QVERIFY(window.isVisible()); // the window comes back
    }

private:
    // The file is truncated because rows reuse a name, and closed on return so that the server
    // reads complete bytes. A failing QVERIFY here returns only from this helper; the test is
    // marked as failed but carries on.
    void writeAnswer(const QString &name, const QByteArray &bytes)
    {
        QFile out(m_folder + QLatin1Char('/') + name);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
    }

    // Downloads asked of any of the servers.
    int countGets() const
    {
        // Update checks are POST requests, so counting GETs counts downloads alone.
        int n = 0;
        for (const PythonServer *server : {&m_server, &m_tlsServer, &m_untrustedServer})
            for (const QJsonObject &r : server->requests())
                n += r.value(QStringLiteral("method")).toString() == QLatin1String("GET");
        return n;
    }

    // A self-signed certificate for 127.0.0.1 and localhost: {certificate, key} files.
    static QStringList makeCertificate(const QString &name)
    {
        const QString certificate = testenv::tmpDir() + QLatin1Char('/') + name + QStringLiteral("-cert.pem");
        const QString key = testenv::tmpDir() + QLatin1Char('/') + name + QStringLiteral("-key.pem");
        const int made = testenv::runProgram(
            QStringLiteral("openssl"),
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", certificate});
        return made == 0 ? QStringList{certificate, key} : QStringList();
    }

    QString m_folder;
    PythonServer m_server;
    PythonServer m_tlsServer;
    PythonServer m_untrustedServer;
    // Owned here, while the registry only points to it; cleanup clears that pointer first.
    QScopedPointer<platform::FakeProcess> m_process;
};

QTEST_MAIN(TestUpdate)
#include "tst_update.moc"
