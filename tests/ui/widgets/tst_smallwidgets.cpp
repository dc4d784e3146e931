// The small widgets: icons from the icon font in the resources, the line edit
// that only keys change (and its Backspace signal), and the loading caption
// without an animation.
#include "ui/circleloadingprogressbar.h"
#include "ui/iconhelper.h"
#include "ui/lineedit.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMovie>
#include <QPushButton>
#include <QSignalSpy>
#include <QTranslator>
#include <QtTest>

#include <memory>

// Each test builds its own widget and sends key, input method or drag events straight to it, so
// none of them needs a shown window or a state left by another test.
class TestSmallWidgets : public QObject
{
    Q_OBJECT

private slots:
    void iconFontFromTheResources()
    {
        QVERIFY(QFile::exists(QStringLiteral(":/res/fontawesome-webfont.ttf")));
        auto *icons = new IconHelper(this);
        // The test object is passed in, yet the helper's parent is the application. It would live
        // until the application ends, hence the delete at the end of this test.
        QCOMPARE(icons->parent(), QCoreApplication::instance());
        QCOMPARE(icons->iconFont().family(), QStringLiteral("FontAwesome"));
        QVERIFY(!icons->iconFont().italic());
        // The font really has the glyph (fa-home), so the icon is no box.
        QVERIFY(QFontMetrics(icons->iconFont()).inFont(QChar(0xf015)));

        QLabel label;
        QPushButton button;
        icons->setIcon(&label, QChar(0xf015), 12);
        icons->setIcon(&button, QChar(0xf00d), 20);
        QCOMPARE(label.text(), QString(QChar(0xf015)));
        QCOMPARE(button.text(), QString(QChar(0xf00d)));
        QCOMPARE(label.font().family(), QStringLiteral("FontAwesome"));
        QCOMPARE(label.font().pointSize(), 12);
        QCOMPARE(button.font().pointSize(), 20);
        // setIcon changes the point size of the helper's own font, so it holds the size of the
        // last call, 20. The label got a copy and keeps its 12.
        QCOMPARE(icons->iconFont().pointSize(), 20);
        delete icons;
    }

    // Keys typed one after another; "<" is Backspace, "^" moves the cursor home.
    void lineEditKeys_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("backspaces");
        QTest::newRow("Backspace in an empty field") << "<" << "" << 1;
        QTest::newRow("letters") << "ab" << "ab" << 0;
        QTest::newRow("letter at the cursor") << "ab^x" << "xab" << 0;
        QTest::newRow("Backspace removes one") << "abc<" << "ab" << 1;
        // The signal reports the key press, not a deletion: with the cursor at the start nothing
        // is removed and it is still counted once.
        QTest::newRow("Backspace at the start removes nothing") << "ab^<" << "ab" << 1;
    }
    void lineEditKeys()
    {
        QFETCH(QString, keys);
        QFETCH(QString, text);
        QFETCH(int, backspaces);
        LineEdit edit;
        QVERIFY(edit.isReadOnly());
        QCOMPARE(edit.alignment(), Qt::AlignCenter);
        QSignalSpy spy(&edit, &LineEdit::keyBackSpace);
        QStringList seenAtSignal;
        // Records the text at the moment of the signal. For "abc<" that is "abc", although the
        // field ends as "ab".
        connect(&edit, &LineEdit::keyBackSpace, this, [&] { seenAtSignal << edit.text(); });
        QStringList expectedSeen;
        for (const QChar key : keys) {
            if (key == QLatin1Char('<')) {
                // Taken before the key is sent, so it is the text that the signal's receiver
                // should find.
                expectedSeen << edit.text();
                QTest::keyClick(&edit, Qt::Key_Backspace);
            } else if (key == QLatin1Char('^')) {
                QTest::keyClick(&edit, Qt::Key_Home);
            } else {
                QTest::keyClick(&edit, key.toLatin1());
            }
            // Checked after each key: a key may change the text, but the field must be read-only
            // again once it has been handled.
            QVERIFY(edit.isReadOnly());
        }
        QCOMPARE(edit.text(), text);
        QCOMPARE(spy.size(), backspaces);
        // Emitted before the key was applied.
        QCOMPARE(seenAtSignal, expectedSeen);
    }

    // Paste by shortcut works; the context menu, input methods and drops find a read-only field.
    void lineEditOnlyKeysChangeIt()
    {
        LineEdit edit;
        QApplication::clipboard()->setText(QStringLiteral("42"));
        QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(edit.text(), QStringLiteral("42"));

        // The caller owns the menu that createStandardContextMenu returns, so the unique_ptr
        // deletes it.
        std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
        // The menu may list Paste, as long as the entry is disabled.
        for (QAction *action : menu->actions())
            QVERIFY2(!(action->isEnabled() && action->text().startsWith(QLatin1String("&Paste"))),
                     "the context menu can paste");

        QInputMethodEvent composed;
        composed.setCommitString(QStringLiteral("7"));
        // The commit string is what an input method would insert. The text must stay 42, since
        // this way in does not pass through the key handling.
        QApplication::sendEvent(&edit, &composed);
        QCOMPARE(edit.text(), QStringLiteral("42"));

        QMimeData data;
        data.setText(QStringLiteral("9"));
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&edit, &enter);
        // A widget that does not accept the drag's entry is sent no drop, so refusing here is
        // enough to keep the 9 out.
        QVERIFY(!enter.isAccepted());
        QCOMPARE(edit.text(), QStringLiteral("42"));
    }

    void loadingCaption_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("caption");
        QTest::newRow("en") << ":/res/res/en.qm" << "Loading...";
        QTest::newRow("zh") << ":/res/res/zh.qm" << QStringLiteral("加载中...");
    }
    void loadingCaption()
    {
        QFETCH(QString, file);
        QFETCH(QString, caption);
        QTranslator translator;
        QVERIFY(translator.load(file));
        QCoreApplication::installTranslator(&translator);
        CircleLoadingProgressBar bar;
        // Removed before the caption is read, so the text must have been translated during
        // construction and kept since.
        QCoreApplication::removeTranslator(&translator);

        auto *image = bar.findChild<QLabel *>(QStringLiteral("image"));
        auto *text = bar.findChild<QLabel *>(QStringLiteral("caption"));
        QVERIFY(image && text);
        QCOMPARE(text->text(), caption);
        QCOMPARE(text->styleSheet(), QStringLiteral("font-size: 20px; font-weight: bold; color: white"));
        // No animation among the resources: the image stays empty, the caption alone shows.
        QVERIFY(image->movie());
        // The label has a movie object, but one without a usable file, so no frame is ever drawn.
        QVERIFY(!image->movie()->isValid());
        QVERIFY(image->pixmap(Qt::ReturnByValue).isNull());

        // Side by side, between two stretches.
        auto *layout = qobject_cast<QHBoxLayout *>(bar.layout());
        QVERIFY(layout);
        // Stretch, image, caption, stretch: the equal outer items keep the pair in the middle.
        QCOMPARE(layout->count(), 4);
        QVERIFY(layout->itemAt(0)->spacerItem());
        QCOMPARE(layout->itemAt(1)->widget(), image);
        QCOMPARE(layout->itemAt(2)->widget(), text);
        QVERIFY(layout->itemAt(3)->spacerItem());

        // A caption set later replaces the translated one in the same label.
        bar.setLoadingText(QStringLiteral("Connecting"));
        QCOMPARE(text->text(), QStringLiteral("Connecting"));
    }
};

QTEST_MAIN(TestSmallWidgets)
#include "tst_smallwidgets.moc"
