// The main window in-process: size and fonts on the harness's screen, the title
// strip and the pages, the first-start name, the housekeeping purge, a
// simulated receiver's discovery answers reaching the list, and the question
// before a file the receiver offers is saved.
#include "core/settings/settings.h"
#include "core/discovery/deviceinfo.h"
#include "ui/confirmmessagebox.h"
#include "ui/dialog_change_name.h"
#include "ui/filedownloaddialog.h"
#include "ui/quorildevicelistview.h"
#include "ui/quorilwindowcient.h"

#include "../../core/transfer/servers.h"
#include "modal.h"
#include "receiverpeer.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QSysInfo>
#include <QTranslator>
#include <QtTest>

#include <memory>

namespace {

// One expected font, looked up by the widget's object name. The weight is on the scale where 50 is
// normal and 75 is bold.
struct Font
{
    const char *widget;
    int pixelSize;
    int weight;
};

// What the window must look like on one screen size. A row applies only if width and height both
// match the primary screen.
struct ScreenCase
{
    QSize screen;
    QSize window;
    int titleButtonMax;
    // QWIDGETSIZE_MAX, used for the smallest screen, is Qt's value for "no limit set".
    int iconMax;
    QVector<Font> fonts;
};

// The harness gives this program one screen; the row for its size applies.
const ScreenCase &screenCase()
{
    // Shared by the 1366 and 1920 rows, whose fonts are the same; the 2560 row lists its own.
    static const QVector<Font> base = {
        {"btn_client_name", 16, 75}, {"mDeviceListTitle", 21, 75}, {"mWindowTitle", 20, 75},
        {"btnDisconnect", 16, 50},   {"label_mirror", 17, 50},     {"label_mirror_title", 17, 50},
        {"btnMirrorStart", 21, 50},  {"label", 27, 50},            {"cbvoice", 17, 50},
        {"btn_preview", 21, 50},     {"btn_send_file", 21, 50},
    };
    // The 2560 row is the 1920 row times 4/3 with the fraction cut off, not rounded: 441 becomes
    // 588, 32 gives 42.67 and so 42, and a 20 pixel font gives 26.67 and so 26. A new row has to
    // follow the same cutting.
    static const ScreenCase cases[] = {
        {{1366, 768}, {400, 640}, 32, QWIDGETSIZE_MAX, base}, // below 1920 the form's sizes stay
        {{1920, 1080}, {441, 705}, 32, 35, base},
        {{2560, 1440}, {588, 940}, 42, 46,
         {{"btn_client_name", 21, 75}, {"mDeviceListTitle", 28, 75}, {"mWindowTitle", 26, 75},
          {"btnDisconnect", 21, 50},   {"label_mirror", 22, 50},     {"label_mirror_title", 22, 50},
          {"btnMirrorStart", 28, 50},  {"label", 36, 50},            {"cbvoice", 22, 50},
          {"btn_preview", 28, 50},     {"btn_send_file", 28, 50}}},
    };
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    for (const ScreenCase &c : cases)
        if (c.screen == screen)
            return c;
    qFatal("the harness screen %dx%d has no row in the table", screen.width(), screen.height());
    // Not reached, since qFatal() ends the program.
    return cases[0];
}

// Searches all levels below the parent and ends the program when nothing matches, so callers can
// use the result without a null check. The first match counts if a name occurs twice.
template <class T = QWidget>
T *child(QObject *parent, const char *name)
{
    T *found = parent->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// Finds a window by class among the application's top-level widgets, or returns null. The main
// window has to exist first in these tests, and with two of them alive the dialog found could
// belong to either.
template <class T>
T *topLevel()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *found = qobject_cast<T *>(widget))
            return found;
    return nullptr;
}

Dialog_change_name *renameDialog()
{
    return topLevel<Dialog_change_name>();
}

// The receiver names the list shows, top to bottom.
QStringList listedNames(QWidget *window)
{
    // An item without a row widget adds an empty string instead of being passed over, so the list
    // keeps its length and a half-built row shows up in the comparison.
    QStringList names;
    auto *list = child<QListWidget>(window, "listWidget");
    for (int i = 0; i < list->count(); ++i) {
        QWidget *row = list->itemWidget(list->item(i));
        names << (row ? child<QLabel>(row, "name")->text() : QString());
    }
    return names;
}

// The list makes its row changes a few at a time, over later passes of the event
// loop: waits until it has made them all.
void settle(QuorilWindowCient *window)
{
    auto *list = qobject_cast<QuorilDeviceListView *>(child<QListWidget>(window, "listWidget"));
    // QVERIFY returns from this helper only. The test is marked as failed, but its caller carries
    // on.
    QVERIFY(list);
    // The macro runs the event loop between its checks, and that is what lets the list make its
    // pending changes.
    QTRY_COMPARE(list->pendingChanges(), 0);
}

// Hands the window a set of receivers in the way discovery does, by calling the slot by name. The
// name and the void pointer argument must match the slot's signature, or invokeMethod() returns
// false. The call is direct on this thread, so settle() already finds the changes queued.
void report(QuorilWindowCient *window, const QList<DeviceInfo> &devices)
{
    // The slot owns and deletes the list, as it does discovery's.
    QVERIFY(QMetaObject::invokeMethod(window, "deviceAvailibleList",
                                      Q_ARG(void *, new QList<DeviceInfo>(devices))));
    settle(window);
}

// Runs the housekeeping slot by hand instead of waiting for its timer. Settling after each call
// finishes the row changes of one tick before the next begins.
void tick(QuorilWindowCient *window, int count)
{
    for (int i = 0; i < count; ++i) {
        QVERIFY(QMetaObject::invokeMethod(window, "updateTheUI"));
        settle(window);
    }
}

} // namespace

// Each test builds its own main window after the settings are in place, because the window reads
// them when it is made. The rename, question and download dialogs run modal, so their handling is
// registered with modal::whenShown() before they open.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void sizeAndFonts();
    void titleStripAndPages();
    void soundSwitch_data();
    void soundSwitch();
    void firstStart_data();
    void firstStart();
    void renameButton();
    void housekeepingPurgesEverySecondTick();
    void discoveryResultsReachTheList();
    void downloadQuestionNamesTheSavedFile_data();
    void downloadQuestionNamesTheSavedFile();

private:
    // Kept for the whole run, as the application refers to it without owning it.
    QTranslator mTranslator;
};

void TestMainWindow::initTestCase()
{
    QVERIFY(mTranslator.load(QStringLiteral(":/res/res/en.qm")));
    QCoreApplication::installTranslator(&mTranslator);
}

void TestMainWindow::init()
{
    // With a name stored, showWindow() does not open the rename dialog, which would otherwise hold
    // up tests that have no handler for it. firstStart() overrides this.
    setClientName(QStringLiteral("Tester"));
    setSoundEnable(1);
}

void TestMainWindow::sizeAndFonts()
{
    const ScreenCase &expected = screenCase();
    QuorilWindowCient window;
    QCOMPARE(window.size(), expected.window);
    // The window type is masked out, so that only the hint flags are compared.
    QCOMPARE(int(window.windowFlags() & ~Qt::WindowType_Mask), 0x46800);
    for (const char *name : {"btn_min", "btn_close"})
        QCOMPARE(child(&window, name)->maximumSize(), QSize(expected.titleButtonMax, expected.titleButtonMax));
    QCOMPARE(child(&window, "label_icon")->maximumSize(), QSize(expected.iconMax, expected.iconMax));
    for (const Font &font : expected.fonts) {
        const QFont actual = child(&window, font.widget)->font();
        // The widget's name is given as the message, since a bare failure in the loop would not
        // say which font was wrong.
        QVERIFY2(actual.pixelSize() == font.pixelSize && actual.weight() == font.weight, font.widget);
        QCOMPARE(actual.family(), QStringLiteral("Calibri"));
    }

    // Shown, it keeps that size: nothing in the pages needs more room.
    window.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Compared a second time because showing the window activates the layouts, and a page needing
    // more room could widen it then.
    QCOMPARE(window.size(), expected.window);
}

void TestMainWindow::titleStripAndPages()
{
    QuorilWindowCient window;
    QCOMPARE(window.windowTitle(), QStringLiteral("TelvanoShare"));
    QCOMPARE(child<QLabel>(&window, "mWindowTitle")->text(), QStringLiteral("TelvanoShare"));
    QCOMPARE(child(&window, "label_icon")->parentWidget(), child(&window, "widget_title"));
    for (const char *name : {"btn_min", "btn_close"}) {
        auto *button = child<QPushButton>(&window, name);
        QCOMPARE(button->parentWidget(), child(&window, "widget_title"));
        QVERIFY(button->isFlat());
        QVERIFY(button->text().isEmpty());
    }

    auto *stack = child<QStackedWidget>(&window, "stackedWidget");
    // Count and order of the pages are both fixed here, since pages can be chosen by index.
    QCOMPARE(stack->count(), 3);
    QCOMPARE(stack->widget(0)->objectName(), QStringLiteral("page_devicelist"));
    QCOMPARE(stack->widget(1)->objectName(), QStringLiteral("page_mirroring"));
    QCOMPARE(stack->widget(2)->objectName(), QStringLiteral("page_connecting"));
    QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("page_devicelist"));

    // Each entry ties a widget to its page and its English text. The page matters as well as the
    // text, because lookups by name search the whole window.
    const struct
    {
        const char *widget;
        const char *page;
        const char *text;
    } texts[] = {
        {"mDeviceListTitle", "page_devicelist", "Device list"},
        {"label_mirror_title", "page_mirroring", "Connected to:"},
        {"label_mirror", "page_mirroring", ""},
        {"btnDisconnect", "page_mirroring", "Disconnect"},
        {"btnMirrorStart", "page_mirroring", "Share Screen"},
        {"btn_preview", "page_mirroring", "Screen Mirror"},
        {"btn_send_file", "page_mirroring", "Push File"},
        {"cbvoice", "page_mirroring", "Push Sound"},
        {"label", "page_connecting", "Loading..."},
    };
    for (const auto &entry : texts) {
        QWidget *widget = child(&window, entry.widget);
        QVERIFY2(child(&window, entry.page)->isAncestorOf(widget), entry.widget);
        // Read as a property, because the entries mix labels, buttons and a check box, which share
        // no base class with a text() method.
        const QVariant text = widget->property("text");
        QVERIFY2(text.toString() == QString::fromUtf8(entry.text), entry.widget);
    }
    QVERIFY(child(&window, "page_devicelist")->isAncestorOf(child(&window, "listWidget")));
    QVERIFY(child(&window, "widget_2")->isAncestorOf(child(&window, "btn_client_name")));

    // No link and no stream: start state, no file push, and a receiver's name shown as it is.
    QVERIFY(child(&window, "BtnstartLarge")->styleSheet().contains(QLatin1String(":/res/start_mirror.png")));
    // isHidden() is used because the window is not shown yet: isVisible() would be false for all
    // its children, while this tells that the button itself was hidden.
    QVERIFY(child(&window, "btn_send_file")->isHidden());
    // File push and the preview are wired: their buttons are offered.
    QVERIFY(child(&window, "btn_send_file")->isEnabled());
    QVERIFY(child(&window, "btn_preview")->isEnabled());
    auto *mirror = child<QLabel>(&window, "label_mirror");
    QVERIFY(mirror->wordWrap());
    // With plain text, a receiver's name containing tags is shown letter for letter and not
    // rendered as markup.
    QCOMPARE(mirror->textFormat(), Qt::PlainText);
}

void TestMainWindow::soundSwitch_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<bool>("checked");
    QTest::newRow("on") << 1 << true;
    QTest::newRow("off") << 0 << false;
    // A stored -1 must leave the box unchecked, like 0.
    QTest::newRow("not a number reads as off") << -1 << false;
}

void TestMainWindow::soundSwitch()
{
    QFETCH(int, stored);
    QFETCH(bool, checked);
    // Stored before the window is made, which sets the check box from it.
    setSoundEnable(stored);
    QuorilWindowCient window;
    auto *box = child<QCheckBox>(&window, "cbvoice");
    QCOMPARE(box->isChecked(), checked);
    // Building the window must not write the setting back: a stored -1 is still -1 here.
    QCOMPARE(getSoundEnable(), stored);

    // Both directions are toggled, starting from the opposite state so that a change does happen.
    // For the -1 row the setting goes to 1 and then to 0, not back to -1.
    box->setChecked(!checked);
    QCOMPARE(getSoundEnable(), checked ? 0 : 1);
    box->setChecked(checked);
    QCOMPARE(getSoundEnable(), checked ? 1 : 0);
}

void TestMainWindow::firstStart_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("action"); // what the user does in the rename dialog
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");
    // The fallback name in the rows where the user gives no usable one.
    const QString host = QSysInfo::machineHostName();
    // An empty action means that no dialog may appear at all.
    QTest::newRow("name stored: no dialog") << QStringLiteral("Alice") << QString() << QString() << QStringLiteral("Alice");
    // The blanks around the name are expected to be trimmed before it is stored; in the next row
    // trimming leaves nothing, so the host name is used.
    QTest::newRow("typed and accepted") << QString() << QStringLiteral("btn_ok") << QStringLiteral(" Bob ") << QStringLiteral("Bob");
    QTest::newRow("blank accepted") << QString() << QStringLiteral("btn_ok") << QStringLiteral("   ") << host;
    QTest::newRow("cancelled") << QString() << QStringLiteral("btn_cancel") << QStringLiteral("Bob") << host;
    QTest::newRow("closed") << QString() << QStringLiteral("btn_close") << QString() << host;
}

void TestMainWindow::firstStart()
{
    QFETCH(QString, stored);
    QFETCH(QString, action);
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    // With an empty host name the fallback rows could not be told from rows where nothing was
    // stored.
    QVERIFY(!QSysInfo::machineHostName().isEmpty());
    setClientName(stored);

    QuorilWindowCient window;
    // A known position, because the checks on the dialog's place below use 100 and 50 as the
    // window's left and top.
    window.move(100, 50);
    Dialog_change_name *dialog = renameDialog();
    QVERIFY(dialog);
    // This and the locals below are filled by the callback while the dialog is open and checked
    // once it has closed.
    bool asked = false;
    QPoint dialogPos;
    QString barBehind;
    QRect noticeLine;
    int darkInNotice = 0;
    // Registered before showWindow(), which does not return until the rename dialog is closed.
    modal::whenShown(dialog, [&] {
        asked = true;
        dialogPos = dialog->pos();
        // The window behind the dialog as it will look: the name bar and the notice,
        // read back from the X server's screen.
        barBehind = child<QPushButton>(&window, "btn_client_name")->text();
        const QLabel *notice = child<QuorilDeviceListView>(&window, "listWidget")->emptyView();
        // If there is no notice, the rectangle stays empty and the dark pixel count stays 0, so
        // the test fails at its count check instead of crashing here.
        if (notice) {
            const int line = notice->fontMetrics().height();
            // The band of one text line, centred in the label and turned into screen coordinates.
            // For a label 300 high and a line of 20, it starts 140 below the label's top.
            noticeLine = QRect(notice->mapToGlobal(QPoint(0, (notice->height() - line) / 2)), QSize(notice->width(), line));
            // Gives the painting time to reach the screen, since the picture is read from there
            // and not from the widget.
            QTest::qWait(200);
            // Window id 0 stands for the whole screen, so anything lying over the notice, such as
            // the dialog, would be in the picture too.
            const QImage shown = QGuiApplication::primaryScreen()
                                     ->grabWindow(0, noticeLine.x(), noticeLine.y(), noticeLine.width(), noticeLine.height())
                                     .toImage();
            // Counts the pixels darker than grey level 96, taken as strokes of the text. More than
            // 20 must be found below, so an unpainted or covered notice fails.
            for (int y = 0; y < shown.height(); ++y)
                for (int x = 0; x < shown.width(); ++x)
                    darkInNotice += qGray(shown.pixel(x, y)) < 96;
        }
        auto *edit = child<QLineEdit>(dialog, "lineEdit");
        // The field may come with a name filled in, and typing would add to it.
        edit->clear();
        QTest::keyClicks(edit, typed);
        // A stray dialog must not hang the test: any row closes it.
        QTest::mouseClick(child<QPushButton>(dialog, action.isEmpty() ? "btn_cancel" : action.toLatin1().constData()),
                          Qt::LeftButton);
    });
    window.showWindow();
    QVERIFY(window.isVisible());
    // The dialog must appear exactly in the rows that name a button to press.
    QCOMPARE(asked, !action.isEmpty());
    if (asked) {
        // Centred across the window, below the notice's line and inside the window.
        QCOMPARE(dialogPos.x(), 100 + (window.width() - dialog->width()) / 2);
        QVERIFY2(dialogPos.y() > noticeLine.bottom(), qPrintable(QStringLiteral("%1 %2").arg(dialogPos.y()).arg(noticeLine.bottom())));
        // 50 is the window's top, so this is the lower edge of the window.
        QVERIFY(dialogPos.y() + dialog->height() <= 50 + window.height());
        QVERIFY2(darkInNotice > 20, qPrintable(QString::number(darkInNotice)));
        // The bar shows the host name while the question is still open, whatever is answered
        // afterwards.
        QCOMPARE(barBehind, QSysInfo::machineHostName());
    }
    // The stored name and the one on the button are checked separately, as either could be updated
    // without the other.
    QCOMPARE(getClientName(), expected);
    QCOMPARE(child<QPushButton>(&window, "btn_client_name")->text(), expected);
    QCOMPARE(QWidget::keyboardGrabber(), nullptr);
}

// Opens the same dialog three times from one window; a later run depends on the name the earlier
// ones left behind.
void TestMainWindow::renameButton()
{
    QuorilWindowCient window;
    window.showWindow();
    auto *button = child<QPushButton>(&window, "btn_client_name");
    QCOMPARE(button->text(), QStringLiteral("Tester"));

    const struct
    {
        const char *typed;
        const char *press;
        // Only the first run changes the name. "Dave" is cancelled and the blank name is not
        // taken, so both leave "Carol"; unlike on first start, a blank does not fall back to the
        // host name.
        const char *shown;
    } runs[] = {{"Carol", "btn_ok", "Carol"}, {"Dave", "btn_cancel", "Carol"}, {"  ", "btn_ok", "Carol"}};
    for (const auto &run : runs) {
        Dialog_change_name *dialog = renameDialog();
        QVERIFY(dialog);
        const QString before = button->text();
        QString loaded;
        modal::whenShown(dialog, [&] {
            auto *edit = child<QLineEdit>(dialog, "lineEdit");
            // Read before the field is cleared, to show that the dialog opens with the current
            // name.
            loaded = edit->text();
            edit->clear();
            QTest::keyClicks(edit, QString::fromLatin1(run.typed));
            QTest::mouseClick(child<QPushButton>(dialog, run.press), Qt::LeftButton);
        });
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->isHidden(), 5000);
        // Also proves that the dialog really opened: loaded stays empty unless the callback ran.
        QCOMPARE(loaded, before);
        QCOMPARE(button->text(), QString::fromLatin1(run.shown));
        QCOMPARE(getClientName(), QString::fromLatin1(run.shown));
    }
}

void TestMainWindow::housekeepingPurgesEverySecondTick()
{
    // The tick counter lives for the whole process, so only pairs of ticks are
    // certain to contain one purge; each pair below does.
    QuorilWindowCient window;
    // The two receivers differ in name and address, so the list can be seen to drop one and keep
    // the other.
    const DeviceInfo kitchen(QStringLiteral("Kitchen"), QStringLiteral("10.1.1.5"), QStringLiteral("0"));
    const DeviceInfo hall(QStringLiteral("Hall"), QStringLiteral("10.1.1.6"), QStringLiteral("200"));
    report(&window, {kitchen, hall});
    QCOMPARE(listedNames(&window), (QStringList{"Kitchen", "Hall"}));

    tick(&window, 2); // heard since the last purge: both stay
    QCOMPARE(listedNames(&window), (QStringList{"Kitchen", "Hall"}));
    // The kitchen is left out of this report but goes only with the next purge, not with the
    // report itself.
    report(&window, {hall});
    tick(&window, 2); // only the hall answered
    QCOMPARE(listedNames(&window), QStringList{"Hall"});
    tick(&window, 2); // nobody answered
    QCOMPARE(listedNames(&window), QStringList());
}

void TestMainWindow::discoveryResultsReachTheList()
{
    ReceiverPeer peer;
    // The reply is set on the command line, so the receiver has it from its first answer on.
    QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("discovery"), QStringLiteral("--set"),
                        QStringLiteral("discovery.reply=0:Living Room:1.0:display:android:feature=0:")}));
    // Held by pointer so that the window can be destroyed in the middle of the test, before the
    // receiver's records are read.
    std::unique_ptr<QuorilWindowCient> window(new QuorilWindowCient);
    window->showWindow();
    // Here nothing is reported by hand: the name has to come over the network through the window's
    // own discovery, hence the long limit.
    QTRY_COMPARE_WITH_TIMEOUT(listedNames(window.get()), QStringList{"Living Room"}, 20000);
    auto *list = child<QListWidget>(window.get(), "listWidget");
    QWidget *row = list->itemWidget(list->item(0));
    // The address is not part of the reply text above, so it must come from where the answer was
    // sent.
    QCOMPARE(child<QLabel>(row, "ip")->text(), peer.address());

    // A receiver that stops answering leaves the list on the housekeeping timer's own purges.
    QVERIFY(peer.stopService(QStringLiteral("discovery")));
    QTRY_COMPARE_WITH_TIMEOUT(listedNames(window.get()), QStringList(), 40000);

    // The window goes with its discovery thread; the receiver heard probes until then.
    window.reset();
    QVERIFY(!peer.records(QStringLiteral("discovery")).isEmpty());
}

void TestMainWindow::downloadQuestionNamesTheSavedFile_data()
{
    QTest::addColumn<QString>("offered"); // the file part of the URL the receiver sends
    QTest::addColumn<QString>("saved");
    // Backslashes count as separators, so just the last part, "esc3.txt", is left.
    QTest::newRow("backslashes") << QStringLiteral("x\\..\\..\\esc3.txt") << QStringLiteral("esc3.txt");
    // "%2E%2E" decodes to "..", which cannot be a file name, so the fixed name "download" takes
    // its place.
    QTest::newRow("dot dot") << QStringLiteral("%2E%2E") << QStringLiteral("download");
    // "%0A" decodes to a line feed, which is dropped, so the question stays on one line.
    QTest::newRow("line break") << QStringLiteral("a%0Ab.txt") << QStringLiteral("ab.txt");
    // The three encoded bytes are U+2028 in UTF-8, a line break outside ASCII, and are dropped in
    // the same way.
    QTest::newRow("line separator") << QStringLiteral("a%E2%80%A8b.txt") << QStringLiteral("ab.txt");
    QTest::newRow("name taken") << QStringLiteral("taken.txt") << QStringLiteral("taken (1).txt");
}

// The receiver's offer is asked about under the name the file is then saved
// as, on one line; the question is answered Yes and the download runs to its end.
void TestMainWindow::downloadQuestionNamesTheSavedFile()
{
    QFETCH(QString, offered);
    QFETCH(QString, saved);
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Empties the download location before each row. A leftover "ab.txt" from the line break row
    // would otherwise turn the next result into "ab (1).txt".
    QDir(downloads).removeRecursively();
    QVERIFY(QDir().mkpath(downloads));
    // Made for all rows, but only the last one offers this name and has to move on to "taken
    // (1).txt".
    QFile taken(downloads + QStringLiteral("/taken.txt"));
    QVERIFY(taken.open(QIODevice::WriteOnly));
    taken.close();
    transfertest::PythonServer server;
    // The same 1000 is passed to content() at the end, which yields the bytes the download is
    // compared with.
    QVERIFY(server.start(QStringLiteral("tests/core/transfer/oddserver.py"), {QStringLiteral("1000")}));

    QuorilWindowCient window;
    // Looked up after the window is made, as the box is found among the windows that exist by
    // then.
    auto *box = topLevel<ConfirmMessagebox>();
    FileDownloadDialog *dialog = fileDownloadDialogInstance();
    QVERIFY(box);
    QString question;
    // Both callbacks are registered before the slot is called, so neither window can open
    // unattended.
    modal::whenShown(box, [&] {
        question = child<QLabel>(box, "label_tip")->text();
        QTest::mouseClick(child<QPushButton>(box, "btn_ok"), Qt::LeftButton);
    });
    QString endPage;
    modal::whenShown(dialog, [&] {
        // Checks every 20 ms whether the dialog has left its download page, then records the page
        // it ended on and confirms.
        auto *poll = new QTimer(dialog);
        // The pointer is captured by value because the local variable is gone once the outer
        // callback returns, while the timer keeps firing.
        connect(poll, &QTimer::timeout, [&, poll] {
            const QString page = child<QStackedWidget>(dialog, "stackedWidget")->currentWidget()->objectName();
            if (page == QLatin1String("page_download"))
                return;
            // Stopped before the click, so that no further timeout clicks again. Deletion is
            // deferred because the timer's own signal is being handled.
            poll->stop();
            poll->deleteLater();
            endPage = page;
            QTest::mouseClick(child<QPushButton>(dialog, "btn_ok"), Qt::LeftButton);
        });
        poll->start(20);
    });
    // Neither window may outlast a row that went wrong.
    QTimer guard;
    guard.setSingleShot(true);
    // Rejecting both covers a hang in the question as well as one in the download. The guard is a
    // local, so it cannot fire after the test has returned.
    connect(&guard, &QTimer::timeout, [&] {
        box->reject();
        dialog->reject();
    });
    guard.start(30000);
    // Called with the full URL; the offered part is already percent-encoded, so decoding it is up
    // to the window.
    QVERIFY(QMetaObject::invokeMethod(&window, "downloadFile",
                                      Q_ARG(QString, server.url(QStringLiteral("plain/") + offered))));
    // The question and the dialog come and go without holding the slot.
    QTRY_VERIFY_WITH_TIMEOUT(!endPage.isEmpty(), 30000);
    // The name in the question and the name on disk are both compared with the same column, so
    // they cannot drift apart.
    QCOMPARE(question, QStringLiteral("Whether receive the file(%1)?").arg(saved));
    // "page_open" is the page reached after success; any other page the poll recorded fails here.
    QCOMPARE(endPage, QStringLiteral("page_open"));
    QCOMPARE(dialog->storedFilePath(), downloads + QLatin1Char('/') + saved);
    // Compares the saved bytes by checksum, so a cut or altered file fails even though its name is
    // right.
    QCOMPARE(transfertest::fileSha256(dialog->storedFilePath()), transfertest::sha256(transfertest::content(1000)));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
