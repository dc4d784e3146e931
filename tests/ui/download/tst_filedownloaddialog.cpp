// The download dialog on the harness's screen: size and fonts, window flags,
// its pages inside one modal run, the progress rule, the buttons and what they
// ask of the manager, staying on top, the rules for opening a file, and the box
// that names what the desktop could not open.
#include "platform/fake/fake_process.h"
#include "platform/fake/fake_windowstate.h"
#include "ui/filedownloaddialog.h"
#include "ui/messagebox.h"

#include "core/transfer/downloadmanager.h"

#include "../../core/transfer/servers.h"
#include "modal.h"
#include "testenv.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTranslator>
#include <QtTest>

#include <functional>

namespace {

// Exercises FileDownloadDialog against fakes that init() puts into platform::Registry, so an
// attempt to open a file is recorded instead of reaching the desktop. A test that needs a run
// registers its steps with modal::whenShown, arms guard() and then starts the dialog through
// runToItsEnd(). That order matters because the start returns at once and the steps run while
// events are being processed. The steps copy what they see into locals, which are compared after
// the run has ended. Other tests call the dialog's slots or the static openFile() without a run
// and read the child widgets by object name.
struct ScreenCase
{
    int screenWidth;
    QSize size;
    int titlePixels, bodyPixels;
};

// The width has to match exactly: a harness screen of another width fails sizeFontsAndFlags()
// until it gets a row here. The 1366 and 1920 rows are equal on purpose of the check, since the
// dialog does not shrink between them.
const ScreenCase kScreens[] = {
    {1366, {343, 180}, 17, 16},
    {1920, {343, 180}, 17, 16},
    {2560, {455, 238}, 22, 21},
};

// The search goes by type as well as name, so a widget renamed in the form or changed to another
// class ends the whole test program through qFatal. Callers therefore use the result without a
// null check.
template <class T>
T *child(QWidget *parent, const char *name)
{
    T *found = parent->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// Gives the page's object name rather than its index, so the comparisons that use it do not depend
// on the order of the pages in the stacked widget.
QString page(FileDownloadDialog &dialog)
{
    return child<QStackedWidget>(&dialog, "stackedWidget")->currentWidget()->objectName();
}

int bar(FileDownloadDialog &dialog)
{
    return child<QProgressBar>(&dialog, "progressBar")->value();
}

void click(FileDownloadDialog &dialog, const char *button)
{
    QTest::mouseClick(child<QPushButton>(&dialog, button), Qt::LeftButton);
}

// The texts of the message boxes on the screen.
QStringList boxTexts()
{
    QStringList texts;
    // Hidden boxes are skipped. The order of topLevelWidgets() is not fixed, so a comparison with
    // this list is dependable for at most one box, which is as many as the tests here expect.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<messageBox *>(widget) && widget->isVisible())
            texts << child<QLabel>(widget, "label_middle")->text();
    }
    return texts;
}

// A dialog run cut short if the test's own steps go wrong, so that nothing hangs.
void guard(FileDownloadDialog &dialog)
{
    // The dialog is the timer's context, so the lambda cannot run once the dialog is destroyed.
    // The 8 s are below the 10 s in runToItsEnd(): a stuck run is rejected and still counts as
    // finished there, and the test has to notice by its own comparisons.
    QTimer::singleShot(8000, &dialog, [&dialog] { dialog.reject(); });
}

// Starts a run, which shows the dialog and returns at once, and waits until the dialog
// has finished: by its buttons, or by the guard. False when it did not finish in 10 s.
bool runToItsEnd(FileDownloadDialog &dialog, const std::function<void()> &start)
{
    bool finished = false;
    // Connected before the start, so that even a run that finishes at once is heard.
    const QMetaObject::Connection heard =
        QObject::connect(&dialog, &QDialog::finished, [&finished] { finished = true; });
    start();
    // Events are processed during this wait, so the steps given to modal::whenShown, the guard's
    // timer and any transfer make progress here.
    const bool ended = QTest::qWaitFor([&finished] { return finished; }, 10000);
    // The lambda holds a reference to a local of this function. If it stayed connected, a later
    // finish of the same dialog would write to a variable that no longer exists.
    QObject::disconnect(heard);
    return ended;
}

} // namespace

class TestFileDownloadDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Loaded before any dialog is built, because the tests compare English texts such as "Open
        // folder" that come from this translation.
        QVERIFY(m_translator.load(QStringLiteral(":/res/res/en.qm")));
        QCoreApplication::installTranslator(&m_translator);
    }

    void init()
    {
        // New fakes for each test and each data row: the recorded calls start empty, and a result
        // set to false by one row does not reach the next.
        m_process.reset(new platform::FakeProcess);
        m_windows.reset(new platform::FakeWindowState);
        platform::Registry<platform::Process>::set(m_process.data());
        platform::Registry<platform::WindowState>::set(m_windows.data());
    }

    void cleanup()
    {
        // A test can end with its failure box still on the screen, and boxTexts() would then
        // report it in the next row. The loop goes over a returned list, so deleting widgets does
        // not disturb it.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<messageBox *>(widget))
                delete widget;
        }
        // The registry was given plain pointers, so it is emptied before the next init() deletes
        // the fakes they point to.
        platform::Registry<platform::Process>::set(nullptr);
        platform::Registry<platform::WindowState>::set(nullptr);
    }

    void sizeFontsAndFlags()
    {
        const int width = QGuiApplication::primaryScreen()->geometry().width();
        const ScreenCase *screen = nullptr;
        for (const ScreenCase &c : kScreens)
            if (c.screenWidth == width)
                screen = &c;
        // Also protects the lines below, which dereference the pointer: it stays null when no row
        // has this width.
        QVERIFY2(screen, "the harness gives one of the table's screens");

        FileDownloadDialog dialog;
        QCOMPARE(dialog.size(), screen->size);
        QCOMPARE(child<QLabel>(&dialog, "label_title")->font().pixelSize(), screen->titlePixels);
        // On QFont's 0 to 99 scale 75 is Bold, and the 50 expected of the other widgets below is
        // Normal.
        QCOMPARE(child<QLabel>(&dialog, "label_title")->font().weight(), 75);
        for (const char *name : {"label_error", "label_process", "label_download_file_finish", "btn_ok",
                                 "btn_cancel", "btn_open_dir", "btn_open_file"}) {
            QWidget *widget = child<QWidget>(&dialog, name);
            QCOMPARE(widget->font().pixelSize(), screen->bodyPixels);
            QCOMPARE(widget->font().weight(), 50);
        }
        // Exactly these hints; Qt itself makes a parentless widget a plain window.
        QCOMPARE(int(dialog.windowFlags() & ~Qt::WindowType_Mask), 0xE800);
        QCOMPARE(dialog.windowType(), Qt::Window);
        QCOMPARE(page(dialog), QStringLiteral("page_open"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("TelvanoShare"));
        QCOMPARE(child<QLabel>(&dialog, "label_title")->text(), QStringLiteral("TelvanoShare"));
        QCOMPARE(child<QLabel>(&dialog, "label_error")->text(), QStringLiteral("Receive file error!"));
        QCOMPARE(child<QPushButton>(&dialog, "btn_open_dir")->text(), QStringLiteral("Open folder"));
        // The label shows a file's path, and as plain text a name that contains markup appears as
        // it is written.
        QCOMPARE(child<QLabel>(&dialog, "label_download_file_finish")->textFormat(), Qt::PlainText);
    }

    void chineseTexts()
    {
        QTranslator zh;
        QVERIFY(zh.load(QStringLiteral(":/res/res/zh.qm")));
        // Qt asks the translator installed last first, so Chinese wins over the English one, which
        // stays installed. This has to happen before the dialog is built for its fixed texts to be
        // Chinese.
        QCoreApplication::installTranslator(&zh);
        FileDownloadDialog dialog;
        QCOMPARE(child<QLabel>(&dialog, "label_error")->text(), QStringLiteral("接收文件出错"));
        QCOMPARE(child<QPushButton>(&dialog, "btn_cancel")->text(), QStringLiteral("取消"));
        QCOMPARE(child<QPushButton>(&dialog, "btn_ok")->text(), QStringLiteral("确定"));
        QCOMPARE(child<QPushButton>(&dialog, "btn_open_file")->text(), QStringLiteral("打开文件"));
        QCOMPARE(child<QPushButton>(&dialog, "btn_open_dir")->text(), QStringLiteral("打开文件目录"));
        // The path need not exist: the slot only builds the text, and in Chinese the path comes
        // before the words.
        dialog.Slot_EventDownloadFinish(QStringLiteral("/d/a.txt"));
        QCOMPARE(child<QLabel>(&dialog, "label_download_file_finish")->text(), QStringLiteral("/d/a.txt接收成功"));
        QCoreApplication::removeTranslator(&zh);
    }

    // One run: progress, then the finished file, then "Open file".
    void progressThenFinishThenOpen()
    {
        const QString file = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)
                             + QStringLiteral("/photo.jpg");
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("\xff\xd8\xff\xe0 jpeg");
        f.close();

        FileDownloadDialog dialog;
        QSignalSpy cancels(&dialog, &FileDownloadDialog::signal_cancleDownload);
        QStringList seen;
        QVector<int> values;
        modal::whenShown(&dialog, [&] {
            seen << page(dialog) << child<QLabel>(&dialog, "label_process")->text();
            // Pairs of received and total bytes. 512 of 1024 gives 50 and 1 of 3 gives 33. A total
            // of 0 or -1 gives no percentage, so the bar keeps its value: 0 from the start for the
            // first pair, 33 again for {5, -1}.
            const QPair<qint64, qint64> reports[] = {{10, 0}, {512, 1024}, {1, 3}, {5, -1}, {1024, 1024}};
            for (const auto &r : reports) {
                dialog.Slot_EventDownloadProgress(r.first, r.second);
                values << bar(dialog);
            }
            dialog.Slot_EventDownloadFinish(file);
            seen << page(dialog) << child<QLabel>(&dialog, "label_download_file_finish")->text();
            click(dialog, "btn_open_file");
        });
        guard(dialog);
        QVERIFY(runToItsEnd(dialog, [&] { dialog.Slot_EventDownloadStart(); }));
        QCOMPARE(seen, (QStringList{"page_download", "Download...", "page_open", file + " has been downloaded"}));
        QCOMPARE(values, (QVector<int>{0, 50, 33, 33, 100}));
        QCOMPARE(m_process->opened(), (QVector<QPair<QString, QString>>{{"open", file}}));
        // One request to be topmost for the whole run; the reports and the change of page add
        // none.
        QCOMPARE(m_windows->topmostCalls().size(), 1);
        QCOMPARE(cancels.count(), 0);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.storedFilePath(), file);
    }

    // Wired as the main window wires them: the manager's start opens the run,
    // and the transfer goes on inside it to the finish or the error page.
    void drivenByTheManager_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("endPage");
        QTest::newRow("finished") << "report.txt" << "page_open";
        // This name is never put on the server, so the request fails and the run must end on the
        // error page.
        QTest::newRow("missing") << "missing.txt" << "page_error";
    }

    void drivenByTheManager()
    {
        QFETCH(QString, path);
        QFETCH(QString, endPage);
        transfertest::Nginx nginx;
        QVERIFY(nginx.start());
        nginx.put(QStringLiteral("report.txt"), transfertest::content(5000));
        DownloadManager manager;
        FileDownloadDialog dialog;
        connect(&manager, &DownloadManager::EventDownloadStart, &dialog, &FileDownloadDialog::Slot_EventDownloadStart);
        connect(&manager, &DownloadManager::EventDownloadError, &dialog, &FileDownloadDialog::Slot_EventDownloadError);
        connect(&manager, &DownloadManager::EventDownloadFinish, &dialog, &FileDownloadDialog::Slot_EventDownloadFinish);
        connect(&manager, &DownloadManager::EventDownloadProgress, &dialog,
                &FileDownloadDialog::Slot_EventDownloadProgress);
        connect(&dialog, &FileDownloadDialog::signal_cancleDownload, &manager, &DownloadManager::Slot_CancelDownload);
        QString pageSeen;
        int barSeen = -1;
        modal::whenShown(&dialog, [&] {
            auto *timer = new QTimer(&dialog);
            // The timer pointer is captured by value because it is a local of the outer lambda,
            // which has returned by the first tick. The references are to locals of the test,
            // which outlive the run.
            connect(timer, &QTimer::timeout, [&, timer] {
                // A new dialog already stands on page_open, so this check relies on the start
                // having switched to page_download before the polling begins.
                if (page(dialog) != endPage)
                    return;
                // Stopped before the click, so that a later tick cannot click again, and the page
                // and bar are read first because the click ends the run.
                timer->stop();
                pageSeen = page(dialog);
                barSeen = bar(dialog);
                click(dialog, endPage == QLatin1String("page_open") ? "btn_open_file" : "btn_ok");
            });
            timer->start(20);
        });
        guard(dialog);
        QVERIFY(runToItsEnd(dialog, [&] { manager.download(QUrl(nginx.url(path))); }));
        QCOMPARE(pageSeen, endPage);
        const QString saved = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + '/' + path;
        if (endPage == QLatin1String("page_open")) {
            QCOMPARE(barSeen, 100);
            QCOMPARE(transfertest::fileSha256(saved), transfertest::sha256(transfertest::content(5000)));
            QCOMPARE(m_process->opened(), (QVector<QPair<QString, QString>>{{"open", saved}}));
        } else {
            // After a failed download nothing is opened and no file, not even an empty one, is
            // left under the final name.
            QVERIFY(m_process->opened().isEmpty());
            QVERIFY(!QFileInfo::exists(saved));
        }
    }

    void buttonsThatEndTheRun_data()
    {
        QTest::addColumn<bool>("errorFirst");
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("cancels");
        // Of these ways to end a run, Cancel alone emits signal_cancleDownload. The column "how"
        // holds the button's object name, or "escape" for the key.
        QTest::newRow("Cancel") << false << "btn_cancel" << 1;
        QTest::newRow("title close button") << false << "pushButton" << 0;
        QTest::newRow("Escape") << false << "escape" << 0;
        QTest::newRow("OK on the error page") << true << "btn_ok" << 0;
        QTest::newRow("Open folder") << false << "btn_open_dir" << 0;
        QTest::newRow("Open file with nothing finished") << false << "btn_open_file" << 0;
    }

    void buttonsThatEndTheRun()
    {
        QFETCH(bool, errorFirst);
        QFETCH(QString, how);
        QFETCH(int, cancels);
        FileDownloadDialog dialog;
        QSignalSpy cancelled(&dialog, &FileDownloadDialog::signal_cancleDownload);
        QString pageAfterError;
        modal::whenShown(&dialog, [&] {
            if (errorFirst) {
                dialog.Slot_EventDownloadError();
                pageAfterError = page(dialog);
            }
            if (how == QLatin1String("btn_open_file"))
                dialog.Slot_EventDownloadFinish(QString()); // the page, but no file to open
            // Brings up the page with the two open buttons by its index, so this number has to
            // follow the page order in the form.
            if (how == QLatin1String("btn_open_dir") || how == QLatin1String("btn_open_file"))
                child<QStackedWidget>(&dialog, "stackedWidget")->setCurrentIndex(2);
            if (how == QLatin1String("escape"))
                QTest::keyClick(&dialog, Qt::Key_Escape);
            else
                click(dialog, how.toLatin1().constData());
        });
        guard(dialog);
        QElapsedTimer run;
        run.start();
        QVERIFY(runToItsEnd(dialog, [&] { dialog.Slot_EventDownloadStart(); }));
        // Tells a button that worked from the guard: a run the guard had to end takes about 8000
        // ms, yet runToItsEnd() returns true for it too.
        QVERIFY2(run.elapsed() < 7000, "the button ended the run");
        QCOMPARE(cancelled.count(), cancels);
        if (errorFirst)
            QCOMPARE(pageAfterError, QStringLiteral("page_error"));
        const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        using Calls = QVector<QPair<QString, QString>>;
        // With nothing finished, "Open folder" still opens the download folder, while "Open file"
        // opens nothing.
        const Calls expected = how == QLatin1String("btn_open_dir") ? Calls{{"open", downloads}} : Calls{};
        QCOMPARE(m_process->opened(), expected);
    }

    void secondStartDuringTheRunResetsThePage()
    {
        FileDownloadDialog dialog;
        bool visibleAfterSecondStart = false;
        QString pageAfterSecondStart;
        int barAfterSecondStart = -1;
        modal::whenShown(&dialog, [&] {
            // Bar and page are first moved away from their starting state, to 50 and the error
            // page, so that the second start has something to reset. The values are read before
            // reject() ends the run.
            dialog.Slot_EventDownloadProgress(50, 100);
            dialog.Slot_EventDownloadError();
            dialog.Slot_EventDownloadStart(); // must not begin a run of its own
            visibleAfterSecondStart = dialog.isVisible();
            pageAfterSecondStart = page(dialog);
            barAfterSecondStart = bar(dialog);
            dialog.reject();
        });
        guard(dialog);
        QVERIFY(runToItsEnd(dialog, [&] { dialog.Slot_EventDownloadStart(); }));
        QVERIFY(visibleAfterSecondStart);
        QCOMPARE(pageAfterSecondStart, QStringLiteral("page_download"));
        QCOMPARE(barAfterSecondStart, 0);
    }

    void stopReasonsAreSaid_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<QString>("text");
        QTest::newRow("disk nearly full") << int(DownloadManagerHTTP::DiskFull)
                                          << "Receive file error: the disk is nearly full, the download was stopped.";
        QTest::newRow("longer than announced")
            << int(DownloadManagerHTTP::LongerThanAnnounced)
            << "Receive file error: the receiver sent more than the file's announced size.";
    }

    // A download this side stopped says why on the error page; the next plain error
    // says only that there was one.
    void stopReasonsAreSaid()
    {
        QFETCH(int, reason);
        QFETCH(QString, text);
        FileDownloadDialog dialog;
        dialog.Slot_EventDownloadError();
        // The reason comes after the plain error and replaces its text while the page stays. The
        // plain error that follows must bring back the general text, so that an old reason is not
        // shown for a new failure.
        dialog.Slot_EventDownloadStopped(reason);
        QCOMPARE(page(dialog), QStringLiteral("page_error"));
        QCOMPARE(child<QLabel>(&dialog, "label_error")->text(), text);
        dialog.Slot_EventDownloadError();
        QCOMPARE(child<QLabel>(&dialog, "label_error")->text(), QStringLiteral("Receive file error!"));
    }

    void reportsWithoutARunOnlySwitchThePage()
    {
        FileDownloadDialog dialog;
        dialog.Slot_EventDownloadError();
        QCOMPARE(page(dialog), QStringLiteral("page_error"));
        QVERIFY(!dialog.isVisible());
        dialog.Slot_EventDownloadFinish(QStringLiteral("/d/x.bin"));
        QCOMPARE(page(dialog), QStringLiteral("page_open"));
        QVERIFY(!dialog.isVisible());
        QString pageInRun;
        modal::whenShown(&dialog, [&] {
            pageInRun = page(dialog);
            dialog.reject();
        });
        guard(dialog);
        QVERIFY(runToItsEnd(dialog, [&] { dialog.Slot_EventDownloadStart(); }));
        QCOMPARE(pageInRun, QStringLiteral("page_download"));
        QCOMPARE(dialog.storedFilePath(), QStringLiteral("/d/x.bin")); // a later start keeps it
    }

    // One answer serves all calls of a row, so false walks through the whole chain of fallbacks.
    // Endings are matched by exact spelling: .pptx, .PPTX and .ppt are shown first, .Pptx is only
    // opened; .pdf is tried twice, .Pdf once. Anything that could run as a program, by its ending,
    // its first bytes or its mode, leads to its folder instead.
    void openRules_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("executable");
        QTest::addColumn<bool>("opens");    // what the fake's every call answers
        QTest::addColumn<QStringList>("calls"); // "verb:file", "dir" for the folder
        const QByteArray text("some text\n");
        QTest::newRow(".PPTX shown") << "deck.PPTX" << text << false << true << QStringList{"show:deck.PPTX"};
        QTest::newRow(".pptx show fails, then open")
            << "deck.pptx" << text << false << false << QStringList{"show:deck.pptx", "open:deck.pptx"};
        QTest::newRow(".ppt shown") << "deck.ppt" << text << false << true << QStringList{"show:deck.ppt"};
        QTest::newRow(".Pptx only opened") << "deck.Pptx" << text << false << false << QStringList{"open:deck.Pptx"};
        QTest::newRow(".pdf fails twice") << "doc.pdf" << text << false << false
                                          << QStringList{"open:doc.pdf", "open:doc.pdf"};
        QTest::newRow(".PDF opened") << "doc.PDF" << text << false << true << QStringList{"open:doc.PDF"};
        QTest::newRow(".Pdf fails once") << "doc.Pdf" << text << false << false << QStringList{"open:doc.Pdf"};
        QTest::newRow("other data") << "notes.txt" << text << false << false << QStringList{"open:notes.txt"};
        QTest::newRow("shell script, its folder fails") << "setup.sh" << QByteArray("#!/bin/sh\n") << false << false
                                                        << QStringList{"dir"};
        QTest::newRow("shell script") << "setup.sh" << QByteArray("#!/bin/sh\n") << false << true
                                      << QStringList{"dir"};
        QTest::newRow("launcher") << "app.desktop" << QByteArray("[Desktop Entry]\n") << false << true
                                  << QStringList{"dir"};
        QTest::newRow("Windows program") << "setup.EXE" << QByteArray("MZ") << false << true << QStringList{"dir"};
        // Both name and bytes are those of plain text here, so the mode alone must send it to the
        // folder.
        QTest::newRow("executable bit") << "tool.txt" << text << true << true << QStringList{"dir"};
        // The length is given because the bytes contain zeros, at the first of which a plain
        // literal would be cut off. The literal is split after \x7f since the E that follows would
        // be read as another hex digit.
        QTest::newRow("program under no ending")
            << "payload" << QByteArray("\x7f" "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00", 18)
            << false << true << QStringList{"dir"};
    }

    void openRules()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, executable);
        QFETCH(bool, opens);
        QFETCH(QStringList, calls);
        const QString dir = testenv::tmpDir() + QStringLiteral("/open");
        QDir().mkpath(dir);
        const QString path = dir + QLatin1Char('/') + name;
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        // Sets the mode in full, so an executable bit from an earlier file of the same name does
        // not remain.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | (executable ? QFile::ExeOwner : QFile::Permissions()));

        m_process->result = opens;
        QObject context;
        FileDownloadDialog::openFile(path, &context);
        // Shortens the recorded calls to the table's form: ("open", dir + "/doc.pdf") becomes
        // "open:doc.pdf", and a call on the folder becomes "dir" whatever its verb.
        const auto got = [&] {
            QStringList list;
            for (const auto &call : m_process->opened()) {
                if (call.second == dir)
                    list << QStringLiteral("dir");
                else
                    list << call.first + QLatin1Char(':') + QFileInfo(call.second).fileName();
            }
            return list;
        };
        // The opener answers later, and a fallback follows a failed answer.
        QTRY_COMPARE(got(), calls);
        // When every verb failed, a box names what could not be opened.
        QStringList told;
        if (!opens)
            told << (calls == QStringList{"dir"} ? QStringLiteral("The folder %1 could not be opened.").arg(dir)
                                                 : QStringLiteral("The file %1 could not be opened.").arg(path));
        QTRY_COMPARE(boxTexts(), told);
        // QTRY_COMPARE stops at the first match, so it would miss a call too many. After this
        // pause the lists are compared again, which catches, for example, a second attempt at
        // doc.Pdf or a second box.
        QTest::qWait(100);
        QCOMPARE(got(), calls);
        QCOMPARE(boxTexts(), told);
    }

    // Through the dialog's own buttons: the opener's failure is told with the path.
    void openFailureIsTold_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("Open file") << "btn_open_file";
        QTest::newRow("Open folder") << "btn_open_dir";
    }

    void openFailureIsTold()
    {
        QFETCH(QString, button);
        const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        const QString file = downloads + QStringLiteral("/notes.txt");
        QDir().mkpath(downloads);
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("text\n");
        f.close();
        // Makes the fake refuse each call. notes.txt is plain data, which openRules() expects to
        // be tried once, so a single box follows.
        m_process->result = false;
        FileDownloadDialog dialog;
        modal::whenShown(&dialog, [&] {
            dialog.Slot_EventDownloadFinish(file);
            click(dialog, button.toLatin1().constData());
        });
        guard(dialog);
        QVERIFY(runToItsEnd(dialog, [&] { dialog.Slot_EventDownloadStart(); }));
        const QString told = button == QLatin1String("btn_open_file")
                                 ? QStringLiteral("The file %1 could not be opened.").arg(file)
                                 : QStringLiteral("The folder %1 could not be opened.").arg(downloads);
        // The opener's answer can arrive after the click has closed the dialog, so the box is
        // waited for here, outside the run, and must appear although the dialog is hidden.
        QTRY_COMPARE(boxTexts(), QStringList{told});
        QVERIFY(!dialog.isVisible());
    }

private:
    // A member, so that it outlives all the tests: a QTranslator that is destroyed is also
    // uninstalled, and the English texts would go with it.
    QTranslator m_translator;
    // These pointers own the fakes. A test changes an answer or reads the recorded calls through
    // them, while the dialog reaches the same objects through the registry.
    QScopedPointer<platform::FakeProcess> m_process;
    QScopedPointer<platform::FakeWindowState> m_windows;
};

// Creates the QApplication and runs the private slots in the order they are declared, with init()
// and cleanup() around each test and each data row. The moc include below is needed because the
// Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestFileDownloadDialog)
#include "tst_filedownloaddialog.moc"
