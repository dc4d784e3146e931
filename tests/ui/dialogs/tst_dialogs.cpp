// The rename dialog and the confirmation box: sizes and fonts on the harness's
// screen, the name rule, what is stored, the answers, and staying on top.
#include "core/settings/settings.h"
#include "platform/fake/fake_windowstate.h"
#include "ui/confirmmessagebox.h"
#include "ui/dialog_change_name.h"

#include "modal.h"
#include "x11testutil.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTranslator>
#include <QValidator>
#include <QtTest>
#include <QX11Info>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "xkeyboard.h"

namespace {

// Drives the rename dialog and the confirmation box with key and mouse events while they are open,
// then checks the answer, the stored client name and the window state. A test first hands
// modal::whenShown() the actions to run on the shown box, then opens it with exec() or answerOf(),
// and asserts after it has closed. The stored name is shared by all tests and is reset before
// each. The layout tests take their expected sizes and fonts from the row of this type that
// matches the screen width.
struct ScreenCase
{
    int screenWidth;
    QSize rename;
    int renameTitle, renameEdit, renameButtons;
    QSize confirm;
    int confirmTitle, confirmBody;
};

// The harness gives this program one screen; the row for its width applies.
const ScreenCase kScreens[] = {
    {1366, {343, 160}, 16, 15, 14, {343, 180}, 18, 16},
    {1920, {343, 160}, 16, 15, 14, {343, 180}, 18, 16},
    {2560, {455, 212}, 21, 19, 18, {455, 238}, 23, 21},
};

// Only an exact width matches. On any other screen this returns null, so callers check the result
// before they read from it. The pointer refers to the static table and stays valid.
const ScreenCase *screenCase()
{
    const int width = QGuiApplication::primaryScreen()->geometry().width();
    for (const ScreenCase &c : kScreens)
        if (c.screenWidth == width)
            return &c;
    return nullptr;
}

template <class T>
T *child(QWidget *parent, const char *name)
{
    T *found = parent->findChild<T *>(QString::fromLatin1(name));
    // A missing child ends the program at once with its name, instead of a null pointer crashing
    // somewhere later. QVERIFY cannot do this here: on failure it returns without a value, which a
    // function returning T * does not allow.
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// Asks the question and waits for the box's answer (its finished() result): the box
// returns from ask() at once. -1 when no answer came within 10 s.
int answerOf(ConfirmMessagebox &box, const QString &question)
{
    // -1 can stand for "no answer yet" because the dialog's results are 0 for rejected and 1 for
    // accepted.
    int answer = -1;
    // Connected before the question is asked, so that even an immediate answer is heard.
    const QMetaObject::Connection heard =
        QObject::connect(&box, &QDialog::finished, [&answer](int result) { answer = result; });
    box.ask(question);
    const bool answered = QTest::qWaitFor([&answer] { return answer >= 0; }, 10000);
    // The lambda refers to the local answer, and the box outlives this call. Left connected, the
    // next answer would write to a variable that is gone.
    QObject::disconnect(heard);
    return answered ? answer : -1;
}

// Exactly twenty characters, a to t: the longest name the field accepts. Tests add one more to
// pass the limit.
QString twenty() { return QStringLiteral("abcdefghijklmnopqrst"); }

} // namespace

class TestDialogs : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void renameDialogLayout();
    void renameValidator_data();
    void renameValidator();
    void renameTypingPastTwenty();
    void renameLoadName();
    void renameLeavesTheKeyboardToOthers();
    void renameOk_data();
    void renameOk();
    void renameRejects_data();
    void renameRejects();
    void renameReleasesKeyboard();

    void confirmLayout();
    void confirmAnswers_data();
    void confirmAnswers();
    void confirmQuestionsInTurn();
    void confirmShowsPlainText();
    void confirmStaysOnTopOfOtherWindows();

    void translations_data();
    void translations();
};

void TestDialogs::init()
{
    // Qt Test runs init() before each test function and again for each data row, so a name stored
    // by one case cannot leak into the next.
    setClientName(QString());
}

void TestDialogs::renameDialogLayout()
{
    const ScreenCase *expected = screenCase();
    QVERIFY2(expected, "the harness screen has no row in the table");
    Dialog_change_name dialog;
    QCOMPARE(dialog.size(), expected->rename);
    // The mask removes the bits that hold the window type, so only the hints are compared. Any
    // hint added to or dropped from the dialog changes this number.
    QCOMPARE(int(dialog.windowFlags() & ~Qt::WindowType_Mask), 0x4E800);
    QCOMPARE(child<QLabel>(&dialog, "label_title")->font().pixelSize(), expected->renameTitle);
    // 75 is bold on Qt 5's weight scale, and the 50 used for the box's other texts is normal.
    QCOMPARE(child<QLabel>(&dialog, "label_title")->font().weight(), 75);
    QCOMPARE(child<QLineEdit>(&dialog, "lineEdit")->font().pixelSize(), expected->renameEdit);
    QCOMPARE(child<QPushButton>(&dialog, "btn_ok")->font().pixelSize(), expected->renameButtons);
    QCOMPARE(child<QPushButton>(&dialog, "btn_cancel")->font().pixelSize(), expected->renameButtons);
    QCOMPARE(child<QPushButton>(&dialog, "btn_ok")->font().family(), QStringLiteral("Calibri"));

    // Shown, it keeps the size: nothing in the form needs more room.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.size(), expected->rename);
}

void TestDialogs::renameValidator_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("state");
    // Intermediate, not Invalid: a line edit refuses a change that makes its text Invalid, so the
    // user could not delete the last character to type a new name.
    QTest::newRow("empty may be left") << QString() << int(QValidator::Intermediate);
    QTest::newRow("one character") << QStringLiteral("a") << int(QValidator::Acceptable);
    QTest::newRow("twenty") << twenty() << int(QValidator::Acceptable);
    QTest::newRow("twenty-one") << twenty() + QLatin1Char('u') << int(QValidator::Invalid);
    QTest::newRow("any character") << QStringLiteral("名前 <b>&\t") << int(QValidator::Acceptable);
}

void TestDialogs::renameValidator()
{
    QFETCH(QString, text);
    QFETCH(int, state);
    Dialog_change_name dialog;
    // The validator is taken from the field itself, so this also shows that the rule is attached
    // to it.
    const QValidator *validator = child<QLineEdit>(&dialog, "lineEdit")->validator();
    QVERIFY(validator);
    int pos = 0;
    QCOMPARE(int(validator->validate(text, pos)), state);
}

void TestDialogs::renameTypingPastTwenty()
{
    Dialog_change_name dialog;
    QLineEdit *edit = child<QLineEdit>(&dialog, "lineEdit");
    QTest::keyClicks(edit, twenty());
    QCOMPARE(edit->text(), twenty());
    QTest::keyClick(edit, Qt::Key_U);
    QCOMPARE(edit->text(), twenty());

    // A paste that would pass the limit leaves the field as it was.
    edit->setText(QStringLiteral("short"));
    // The cursor goes to the end with nothing selected, because insert() replaces a selection. So
    // 5 + 20 = 25 characters would result, and the whole insertion is refused instead of being cut
    // to fit.
    edit->end(false);
    edit->insert(twenty());
    QCOMPARE(edit->text(), QStringLiteral("short"));
}

void TestDialogs::renameLoadName()
{
    setClientName(QStringLiteral("Stored"));
    Dialog_change_name dialog;
    QLineEdit *edit = child<QLineEdit>(&dialog, "lineEdit");
    // Different text is put in first, so that the comparison fails if loadName() does not
    // overwrite what the field holds.
    edit->setText(QStringLiteral("left over"));
    dialog.loadName();
    QCOMPARE(edit->text(), QStringLiteral("Stored"));
    QVERIFY(!dialog.isVisible());
    // The field has the focus of the dialog's window, without a grab of the keyboard.
    QCOMPARE(dialog.focusWidget(), edit);
    QCOMPARE(QWidget::keyboardGrabber(), nullptr);
}

void TestDialogs::renameLeavesTheKeyboardToOthers()
{
    setClientName(QStringLiteral("Old"));
    Dialog_change_name dialog;
    QLineEdit *edit = child<QLineEdit>(&dialog, "lineEdit");
    dialog.loadName();
    bool free = false;
    bool focused = false;
    QWidget *grabber = nullptr;
    // exec() returns only when the dialog closes, so the actions are handed over beforehand.
    // Results go into locals and are checked after exec(): a failed QVERIFY inside the lambda
    // would leave only the lambda, and the dialog would stay open.
    modal::whenShown(&dialog, [&] {
        free = xkeyboard::freeForOtherClients();
        grabber = QWidget::keyboardGrabber();
        focused = QTest::qWaitFor([&] { return edit->hasFocus(); }, 5000);
        // Typed into the window, the keys reach the field.
        edit->selectAll();
        // The keys go to the window, not to the field, so they arrive only if the focus is really
        // there. Sending them to the field directly would work without any focus. Return then
        // accepts the dialog and ends exec().
        for (const char c : QByteArrayLiteral("Zed"))
            QTest::keyClick(dialog.windowHandle(), c);
        QTest::keyClick(dialog.windowHandle(), Qt::Key_Return);
    });
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QVERIFY2(free, "another X client could not take the keyboard while the dialog was open");
    QCOMPARE(grabber, nullptr); // nor is every key of this program held for the field
    QVERIFY(focused);
    QCOMPARE(getClientName(), QStringLiteral("Zed"));
}

void TestDialogs::renameOk_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");
    QTest::newRow("plain") << QStringLiteral("Bob") << QStringLiteral("Bob");
    QTest::newRow("trimmed") << QStringLiteral("  Alice \t") << QStringLiteral("Alice");
    QTest::newRow("inner blanks stay") << QStringLiteral(" A  B ") << QStringLiteral("A  B");
    // OK still closes the dialog as accepted here. A name with nothing left after trimming is just
    // not stored, so callers cannot take Accepted to mean that the name changed.
    QTest::newRow("blanks only keep the old name") << QStringLiteral("    ") << QStringLiteral("Old");
    QTest::newRow("empty keeps the old name") << QString() << QStringLiteral("Old");
    QTest::newRow("return key is OK") << QStringLiteral("Eve\r") << QStringLiteral("Eve");
}

void TestDialogs::renameOk()
{
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    setClientName(QStringLiteral("Old"));
    Dialog_change_name dialog;
    QLineEdit *edit = child<QLineEdit>(&dialog, "lineEdit");
    dialog.loadName();
    modal::whenShown(&dialog, [&] {
        edit->clear();
        // A trailing \r in the data is a marker and is not typed: "Eve\r" types "Eve" and then
        // presses Return in the window, where the other rows click OK.
        if (typed.endsWith(QLatin1Char('\r'))) {
            QTest::keyClicks(edit, typed.chopped(1));
            QTest::keyClick(dialog.windowHandle(), Qt::Key_Return);
        } else {
            QTest::keyClicks(edit, typed);
            QTest::mouseClick(child<QPushButton>(&dialog, "btn_ok"), Qt::LeftButton);
        }
    });
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QCOMPARE(getClientName(), stored);
}

void TestDialogs::renameRejects_data()
{
    QTest::addColumn<QString>("how");
    // The value is the object name of the button to click; only "escape" is handled apart, as a
    // key.
    QTest::newRow("cancel") << QStringLiteral("btn_cancel");
    QTest::newRow("close button") << QStringLiteral("btn_close");
    QTest::newRow("escape") << QStringLiteral("escape");
}

void TestDialogs::renameRejects()
{
    QFETCH(QString, how);
    setClientName(QStringLiteral("Old"));
    Dialog_change_name dialog;
    QLineEdit *edit = child<QLineEdit>(&dialog, "lineEdit");
    dialog.loadName();
    QString typed;
    modal::whenShown(&dialog, [&] {
        QTest::keyClicks(edit, QStringLiteral("New"));
        // Read back while the dialog is open, since the field may hold the loaded name as well as
        // the typed one. The later checks need only that "New" is in it and that closing leaves it
        // unchanged.
        typed = edit->text();
        if (how == QLatin1String("escape"))
            QTest::keyClick(dialog.windowHandle(), Qt::Key_Escape); // into the window, as a user would
        else
            QTest::mouseClick(child<QPushButton>(&dialog, how.toLatin1().constData()), Qt::LeftButton);
    });
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QCOMPARE(getClientName(), QStringLiteral("Old"));
    // The typed text stays until the next load.
    QVERIFY(typed.contains(QLatin1String("New")));
    QCOMPARE(edit->text(), typed);
    dialog.loadName();
    QCOMPARE(edit->text(), QStringLiteral("Old"));
}

void TestDialogs::renameReleasesKeyboard()
{
    QLineEdit other;
    other.setWindowTitle(QStringLiteral("other"));
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));

    Dialog_change_name dialog;
    dialog.loadName();
    modal::whenShown(&dialog, [&] { QTest::mouseClick(child<QPushButton>(&dialog, "btn_cancel"), Qt::LeftButton); });
    dialog.exec();

    QCOMPARE(QWidget::keyboardGrabber(), nullptr);
    other.activateWindow();
    other.setFocus();
    // Keys sent to the other window must land in its own field. A keyboard grab left behind by the
    // closed dialog would draw them into the dialog's field, which is why that one is checked too.
    QTest::keyClick(other.windowHandle(), 'x');
    QTest::keyClick(other.windowHandle(), 'y');
    QCOMPARE(other.text(), QStringLiteral("xy"));
    QCOMPARE(child<QLineEdit>(&dialog, "lineEdit")->text(), QString());
}

void TestDialogs::confirmLayout()
{
    const ScreenCase *expected = screenCase();
    QVERIFY2(expected, "the harness screen has no row in the table");
    ConfirmMessagebox box;
    QCOMPARE(box.size(), expected->confirm);
    QCOMPARE(int(box.windowFlags() & ~Qt::WindowType_Mask), 0xE800);
    QCOMPARE(child<QLabel>(&box, "label_title")->font().pixelSize(), expected->confirmTitle);
    QCOMPARE(child<QLabel>(&box, "label_title")->font().weight(), 75);
    // The question and both buttons share one font size and the normal weight; only the title
    // differs.
    for (const char *name : {"label_tip", "btn_ok", "btn_cancel"}) {
        QWidget *widget = child<QWidget>(&box, name);
        QCOMPARE(widget->font().pixelSize(), expected->confirmBody);
        QCOMPARE(widget->font().weight(), 50);
    }
    // This is what the label holds until ask() puts the question in its place.
    QCOMPARE(child<QLabel>(&box, "label_tip")->text(), QStringLiteral("TextLabel"));
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QCOMPARE(box.size(), expected->confirm);
}

void TestDialogs::confirmAnswers_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("answer");
    QTest::newRow("ok") << QStringLiteral("btn_ok") << 1;
    QTest::newRow("cancel") << QStringLiteral("btn_cancel") << 0;
    QTest::newRow("close button") << QStringLiteral("btn_close") << 0;
    QTest::newRow("escape") << QStringLiteral("escape") << 0;
}

void TestDialogs::confirmAnswers()
{
    QFETCH(QString, how);
    QFETCH(int, answer);
    platform::FakeWindowState windowState;
    // Declared after windowState, so it is destroyed first, while the object it points to still
    // exists. The box comes last and goes before both.
    platform::ScopedBackend<platform::WindowState> backend(&windowState);

    ConfirmMessagebox box;
    QLabel *tip = child<QLabel>(&box, "label_tip");
    const QString question = QStringLiteral("Whether receive the file(a rather long name for one line of this box.pptx)?");
    int linesShown = 0;
    modal::whenShown(&box, [&] {
        // Whole lines that fit the label's height, measured while the box is shown and laid out.
        // The question is long enough to need at least two.
        linesShown = tip->height() / tip->fontMetrics().lineSpacing();
        if (how == QLatin1String("escape"))
            QTest::keyClick(box.windowHandle(), Qt::Key_Escape);
        else
            QTest::mouseClick(child<QPushButton>(&box, how.toLatin1().constData()), Qt::LeftButton);
    });
    QCOMPARE(answerOf(box, question), answer);
    QVERIFY(!box.isVisible());
    // One request to stay on top for one question, made for the box's own window.
    QCOMPARE(windowState.topmostCalls(), QVector<WId>{box.winId()});
    QCOMPARE(tip->text(), question);
    QVERIFY2(linesShown >= 2, "the question wraps inside the box");
}

void TestDialogs::confirmQuestionsInTurn()
{
    platform::FakeWindowState windowState;
    platform::ScopedBackend<platform::WindowState> backend(&windowState);
    ConfirmMessagebox box;
    QLabel *tip = child<QLabel>(&box, "label_tip");

    const struct
    {
        const char *question;
        const char *button;
        int answer;
    } runs[] = {{"first?", "btn_cancel", 0}, {"second?", "btn_ok", 1}, {"third?", "btn_close", 0}, {"fourth?", "btn_ok", 1}};
    // One box serves all the questions. The answers alternate 0, 1, 0, 1, so a result or a text
    // left over from the run before would not match.
    for (const auto &run : runs) {
        QString shown;
        modal::whenShown(&box, [&] {
            shown = tip->text();
            QTest::mouseClick(child<QPushButton>(&box, run.button), Qt::LeftButton);
        });
        QCOMPARE(answerOf(box, QString::fromLatin1(run.question)), run.answer);
        QCOMPARE(shown, QString::fromLatin1(run.question));
    }
    // Asked to stay on top before every run.
    QCOMPARE(windowState.topmostCalls().size(), 4);
    // A failing window system does not stop the question.
    windowState.result = platform::WindowStateResult::Error;
    modal::whenShown(&box, [&] { QTest::mouseClick(child<QPushButton>(&box, "btn_ok"), Qt::LeftButton); });
    QCOMPARE(answerOf(box, QStringLiteral("fifth?")), 1);
}

void TestDialogs::confirmShowsPlainText()
{
    platform::FakeWindowState windowState;
    platform::ScopedBackend<platform::WindowState> backend(&windowState);
    ConfirmMessagebox box;
    QLabel *tip = child<QLabel>(&box, "label_tip");
    // A receiver's file name with markup must show its characters, not format them.
    const QString question = QStringLiteral("(<b>x</b><img src=\"/etc/hosts\">)?");
    modal::whenShown(&box, [&] { QTest::mouseClick(child<QPushButton>(&box, "btn_cancel"), Qt::LeftButton); });
    QCOMPARE(answerOf(box, question), 0);
    // Labels set up as the tip is, in its place, one for each way of reading the text.
    auto lookalike = [&](Qt::TextFormat format) {
        // Same parent, font, alignment and wrapping as the tip, so the text format is the only
        // thing that can change the size. The parent owns these labels and deletes them with the
        // box.
        auto *label = new QLabel(tip->parentWidget());
        label->setFont(tip->font());
        label->setAlignment(tip->alignment());
        label->setWordWrap(true);
        label->setTextFormat(format);
        label->setText(question);
        return label->sizeHint();
    };
    // Makes sure the measure can tell the formats apart. If both gave the same size, the next
    // comparison would pass whichever way the tip reads its text.
    QVERIFY(lookalike(Qt::PlainText) != lookalike(Qt::RichText));
    QCOMPARE(tip->sizeHint(), lookalike(Qt::PlainText));
}

void TestDialogs::confirmStaysOnTopOfOtherWindows()
{
    // The real window system: the shown box carries the "above" state, run after run.
    ConfirmMessagebox box;
    // The second run matters because a window manager may drop the state when a window is hidden;
    // the box has to ask for it again each time it is shown.
    for (int run = 0; run < 2; ++run) {
        QVector<QByteArray> states;
        modal::whenShown(&box, [&] {
            // Read before the click, since the click closes the box and the state belongs to the
            // shown window.
            states = x11test::netWmState(box.winId());
            QTest::mouseClick(child<QPushButton>(&box, "btn_ok"), Qt::LeftButton);
        });
        QCOMPARE(answerOf(box, QStringLiteral("on top?")), 1);
        QVERIFY(states.contains("_NET_WM_STATE_ABOVE"));
    }
}

void TestDialogs::translations_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("ok");
    QTest::addColumn<QString>("cancel");
    QTest::newRow("en") << QStringLiteral(":/res/res/en.qm") << QStringLiteral("Please input client name")
                        << QStringLiteral("OK") << QStringLiteral("Cancel");
    QTest::newRow("zh") << QStringLiteral(":/res/res/zh.qm") << QStringLiteral("请输入客户端名称")
                        << QStringLiteral("确定") << QStringLiteral("取消");
}

void TestDialogs::translations()
{
    QFETCH(QString, file);
    QFETCH(QString, title);
    QFETCH(QString, ok);
    QFETCH(QString, cancel);
    QTranslator translator;
    QVERIFY(translator.load(file));
    QCoreApplication::installTranslator(&translator);

    // Built after the translator is installed, so its texts are looked up in the language under
    // test. The window title is expected to be the same in both languages.
    Dialog_change_name rename;
    QCOMPARE(rename.windowTitle(), QStringLiteral("Tevane"));
    QCOMPARE(child<QLabel>(&rename, "label_title")->text(), title);
    QCOMPARE(child<QPushButton>(&rename, "btn_ok")->text(), ok);
    QCOMPARE(child<QPushButton>(&rename, "btn_cancel")->text(), cancel);

    // The box's fixed titles have no translation: their keys show.
    ConfirmMessagebox box;
    QCOMPARE(box.windowTitle(), QStringLiteral("Dialog"));
    QCOMPARE(child<QLabel>(&box, "label_title")->text(), QStringLiteral("TelvanoShare"));
    QCOMPARE(child<QPushButton>(&box, "btn_ok")->text(), ok);
    QCOMPARE(child<QPushButton>(&box, "btn_cancel")->text(), cancel);
    QCoreApplication::removeTranslator(&translator);
}

// The generated main() creates the QApplication that the widgets need and runs the private slots
// in the order they are declared. The .moc include below is needed because the Q_OBJECT class is
// defined in a .cpp file.
QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
