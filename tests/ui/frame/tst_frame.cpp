// The window frame (drag, tray icon and menu), the message box and About box, and the
// main window's frame, checked through real geometry, texts and events on an X server.
#include "core/settings/settings.h"
#include "platform/fake/fake_process.h"
#include "ui/messagebox.h"
#include "ui/qcommonwindow.h"
#include "ui/quorilwindowcient.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// The frame as a subclass sees it: frameless, counting what the tray asks of it.
class FrameWindow : public QCommonWindow
{
public:
    int abouts = 0;
    int updates = 0;
    QLabel *label;

    FrameWindow()
    {
        // Without a frame, pos() and the top left corner of the client area coincide, which keeps
        // the drag arithmetic in the tests simple.
        setWindowFlags(Qt::FramelessWindowHint);
        auto *central = new QWidget(this);
        auto *layout = new QVBoxLayout(central);
        label = new QLabel(QStringLiteral("a label"), central);
        layout->addWidget(label);
        layout->addStretch();
        setCentralWidget(central);
        resize(300, 200);
    }
    // These two overrides only count, so a test can see that a tray or menu request reached the
    // subclass without a box or an update check starting.
    void showAbout() override { ++abouts; }
    void checkUpdate() override { ++updates; }
};

// Delivers the event synchronously, so its effect can be checked on the next line. The global
// position comes from where the window is now: local (80, 100) in a window at (100, 120) is sent
// as (180, 220). `button` is the one that changed, `held` the state after the event.
void sendMouse(QWidget *window, QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons held)
{
    QMouseEvent event(type, local, window->mapToGlobal(local), button, held, Qt::NoModifier);
    QApplication::sendEvent(window, &event);
}

QSystemTrayIcon *trayOf(QWidget *window)
{
    return window->findChild<QSystemTrayIcon *>();
}

// Runs the modal box that `open` brings up, hands it to `inspect` and then presses `button`.
// Returns false when no box came up or the button did not close it.
bool runModal(const std::function<void()> &open, const std::function<void(messageBox *)> &inspect,
              const QString &button)
{
    // The box deletes itself on close, so a plain pointer would dangle; this one turns null, which
    // the return value relies on.
    QPointer<messageBox> box;
    bool closed = false;
    // Queued before open() is called, so it fires inside the event loop that the modal box runs.
    // The lambda refers to locals of this function, so `open` has to block until its box is
    // closed.
    QTimer::singleShot(0, [&] {
        box = qobject_cast<messageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        inspect(box);
        QTest::mouseClick(box->findChild<QPushButton *>(button), Qt::LeftButton);
        // Read directly after the click, while the deferred deletion has not yet happened. If the
        // click does not close the box, this stays false even when the guard closes it later.
        closed = !box->isVisible();
    });
    QTimer guard; // a box that does not close fails the test instead of hanging it
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
    });
    guard.start(20000);
    open();
    // Both halves count: the button closed the box, and the box was destroyed by the time open()
    // returned.
    return closed && box.isNull();
}

} // namespace

// Tests build their own windows, but the translator, the stored client name and the maker website
// are shared by the whole run. The website is static in messageBox, so a test that depends on it
// sets it first.
class TestFrame : public QObject
{
    Q_OBJECT

    QTranslator mTranslator;

private slots:
    void initTestCase()
    {
        // The expected texts in this class are the English ones, so a failed load has to stop the
        // run here. installTranslator does not take ownership; the translator is a member so that
        // it outlives the tests.
        QVERIFY(mTranslator.load(QStringLiteral(":/res/res/en.qm")));
        QCoreApplication::installTranslator(&mTranslator);
        // The size checks further down depend on this screen: 1366 is below the 1600 at which the
        // message box begins to grow and below the 1920 that matters to the main window.
        QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), QSize(1366, 768));
        // A stored name: the main window asks for one on its first start.
        setClientName(QStringLiteral("Frame test"));
    }

    // ---- QCommonWindow ---------------------------------------------------------------

    void trayIconAndMenu()
    {
        FrameWindow window;
        QSystemTrayIcon *tray = trayOf(&window);
        QVERIFY(tray);
        // The icon has to come up from the constructor alone, as nothing here calls show().
        QVERIFY(tray->isVisible()); // before the window itself is shown
        QVERIFY(!window.isVisible());
        QCOMPARE(tray->toolTip(), QStringLiteral("TelvanoShare"));
        QVERIFY(!tray->icon().isNull());
        QVERIFY(!tray->icon().pixmap(32, 32).isNull());

        QMenu *menu = tray->contextMenu();
        QVERIFY(menu);
        QStringList entries;
        for (QAction *action : menu->actions())
            entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
        // The order matters beyond this test: menuActions picks entries by index, separators
        // included, so About is 0 and Open is 2, while other tests take the first and last
        // entries.
        QCOMPARE(entries, (QStringList{"About", "-", "Open", "-", "Exit"}));
    }

    void menuActions()
    {
        FrameWindow window;
        const QList<QAction *> actions = trayOf(&window)->contextMenu()->actions();
        actions[0]->trigger();
        QCOMPARE(window.abouts, 1);

        window.showMinimized();
        QTRY_VERIFY(window.isMinimized());
        actions[2]->trigger(); // Open restores from any state
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
        // Hidden and minimised are different states in Qt: a minimised window still reports
        // isVisible() as true. Open is therefore tried from both.
        window.hide();
        actions[2]->trigger();
        QVERIFY(window.isVisible());

        // The update entry is not in the menu; its slot still reaches the subclass.
        QVERIFY(QMetaObject::invokeMethod(&window, "checkUpdate"));
        QCOMPARE(window.updates, 1);
    }

    void exitEndsTheEventLoop()
    {
        FrameWindow window;
        QAction *exit = trayOf(&window)->contextMenu()->actions().last();
        // The zero timer fires only once exec() is running, since a quit requested before that
        // would have no loop to end.
        QTimer::singleShot(0, exit, &QAction::trigger);
        // If Exit does nothing, this ends the loop with code 1, so the comparison with 0 fails
        // instead of the test hanging.
        QTimer::singleShot(20000, [] { QCoreApplication::exit(1); });
        QCOMPARE(QCoreApplication::exec(), 0);
    }

    // A single click toggles visibility, a double click ends with the window visible, and other
    // reasons leave it as it was, which is why the two context rows expect opposite results.
    void trayActivation_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("visibleAfter");
        const int trigger = QSystemTrayIcon::Trigger;
        const int doubleClick = QSystemTrayIcon::DoubleClick;
        QTest::newRow("click, never shown") << "new" << trigger << true;
        QTest::newRow("click, shown") << "shown" << trigger << false;
        QTest::newRow("click, hidden") << "hidden" << trigger << true;
        // A minimised window counts as visible, so the click hides it rather than restoring it.
        QTest::newRow("click, minimised") << "minimised" << trigger << false;
        QTest::newRow("double click, never shown") << "new" << doubleClick << true;
        QTest::newRow("double click, shown") << "shown" << doubleClick << true;
        QTest::newRow("double click, hidden") << "hidden" << doubleClick << true;
        QTest::newRow("context, shown") << "shown" << int(QSystemTrayIcon::Context) << true;
        QTest::newRow("context, hidden") << "hidden" << int(QSystemTrayIcon::Context) << false;
        QTest::newRow("middle click, hidden") << "hidden" << int(QSystemTrayIcon::MiddleClick) << false;
    }
    void trayActivation()
    {
        QFETCH(QString, state);
        QFETCH(int, reason);
        QFETCH(bool, visibleAfter);
        FrameWindow window;
        if (state != QLatin1String("new"))
            window.show();
        if (state == QLatin1String("hidden"))
            window.hide();
        if (state == QLatin1String("minimised")) {
            window.showMinimized();
            QTRY_VERIFY(window.isMinimized());
        }
        // Emitting the signal directly stands for the desktop's tray, so no real click on the icon
        // is needed, and the connected slot has run when this line returns.
        emit trayOf(&window)->activated(QSystemTrayIcon::ActivationReason(reason));
        QCOMPARE(window.isVisible(), visibleAfter);
        // A window brought up from new or hidden must also not come back minimised.
        if (visibleAfter && state != QLatin1String("shown") && state != QLatin1String("minimised"))
            QVERIFY(!window.isMinimized());
    }

    // Events as the window system delivers them: positions in window coordinates, the
    // window's own position read back from the real window.
    void drag_data()
    {
        QTest::addColumn<int>("pressButton");
        QTest::addColumn<int>("heldDuringMove");
        QTest::addColumn<bool>("moves");
        QTest::newRow("left button drags") << int(Qt::LeftButton) << int(Qt::LeftButton) << true;
        QTest::newRow("right button does not") << int(Qt::RightButton) << int(Qt::RightButton) << false;
        QTest::newRow("middle button does not") << int(Qt::MiddleButton) << int(Qt::MiddleButton) << false;
        // A move that reports no button held must not drag, even though no release was seen after
        // the press.
        QTest::newRow("release lost: no button held") << int(Qt::LeftButton) << int(Qt::NoButton) << false;
        // Only the press has to be the left button; while the window is being dragged, any held
        // button keeps it going.
        QTest::newRow("other button held after left press")
            << int(Qt::LeftButton) << int(Qt::RightButton) << true;
    }
    void drag()
    {
        QFETCH(int, pressButton);
        QFETCH(int, heldDuringMove);
        QFETCH(bool, moves);
        FrameWindow window;
        window.move(100, 120);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Read back rather than assumed to be (100, 120), since a window manager may place the
        // window elsewhere.
        const QPoint start = window.pos();

        sendMouse(&window, QEvent::MouseButtonPress, QPoint(50, 40), Qt::MouseButton(pressButton),
                  Qt::MouseButtons(pressButton));
        sendMouse(&window, QEvent::MouseMove, QPoint(80, 100), Qt::NoButton, Qt::MouseButtons(heldDuringMove));
        // The window follows the pointer by the distance from the press point: (80, 100) minus
        // (50, 40) is (30, 60). In the rows that do not drag it has to stay exactly at start.
        QCOMPARE(window.pos(), moves ? start + QPoint(30, 60) : start);

        // After any release a move with a button held no longer drags.
        sendMouse(&window, QEvent::MouseButtonRelease, QPoint(80, 100), Qt::MouseButton(pressButton), Qt::NoButton);
        const QPoint released = window.pos();
        // (10, 10) is away from the press point (50, 40), so a drag that outlived the release
        // would shift the window and show up in the comparison.
        sendMouse(&window, QEvent::MouseMove, QPoint(10, 10), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(window.pos(), released);
    }

    void pressIsAcceptedOnlyForTheLeftButton()
    {
        FrameWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton}) {
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), window.mapToGlobal(QPoint(5, 5)), button, button,
                              Qt::NoModifier);
            // The flag is preset to the opposite of the expected result, so the check passes only
            // if handling the event really changed it: left starts ignored and must be accepted,
            // right starts accepted and must be ignored.
            press.setAccepted(button != Qt::LeftButton);
            QApplication::sendEvent(&window, &press);
            QCOMPARE(press.isAccepted(), button == Qt::LeftButton);
            // Ends the press, so that no drag state carries over to the next button.
            QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), window.mapToGlobal(QPoint(5, 5)), button,
                                Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(&window, &release);
        }
    }

    // A label does not take the press, so it reaches the window and starts a drag.
    void dragStartsOnALabel()
    {
        FrameWindow window;
        window.move(200, 150);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QPoint start = window.pos();
        QTest::mousePress(window.label, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        // The move has to report the left button as held, because a move without one does not
        // drag. Its global position is worked out before the window shifts.
        QMouseEvent move(QEvent::MouseMove, QPointF(25, 15), window.label->mapToGlobal(QPoint(25, 15)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.label, &move);
        QTest::mouseRelease(window.label, Qt::LeftButton, Qt::NoModifier, QPoint(25, 15));
        // The pointer went from (5, 5) to (25, 15) on the label, so the window must have moved by
        // (20, 10).
        QCOMPARE(window.pos(), start + QPoint(20, 10));
    }

    void destructorRemovesTheTrayIcon()
    {
        auto *window = new FrameWindow;
        QPointer<QSystemTrayIcon> tray = trayOf(window);
        QVERIFY(tray->isVisible());
        delete window;
        // No event loop runs here, so a deletion requested through deleteLater would stay pending;
        // this call carries it out before the pointer is checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(tray.isNull());
    }

    // ---- messageBox ------------------------------------------------------------------

    void messageBoxForm()
    {
        // Allocated with new because WA_DeleteOnClose makes the box delete itself; on the stack it
        // would be destroyed twice.
        auto *box = new messageBox;
        QPointer<messageBox> guard(box);
        const Qt::WindowFlags wanted = Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                                       | Qt::WindowMaximizeButtonHint | Qt::WindowStaysOnTopHint;
        // The mask strips the bits that tell a window from a dialog, so only the hints are
        // compared.
        QCOMPARE(box->windowFlags() & ~Qt::WindowType_Mask, wanted);
        QVERIFY(box->testAttribute(Qt::WA_DeleteOnClose));
        QVERIFY(!box->isModal());
        QCOMPARE(box->findChild<QLabel *>(QStringLiteral("label_title"))->text(), QStringLiteral("TelvanoShare"));
        QCOMPARE(box->findChild<QPushButton *>(QStringLiteral("btn_ok"))->text(), QStringLiteral("OK"));
        for (const char *name : {"label_top", "label_middle", "label_bottom"})
            QCOMPARE(box->findChild<QLabel *>(QLatin1String(name))->text(), QString());

        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box));
        QCOMPARE(box->size(), QSize(400, 130)); // a screen narrower than 1600 pixels
        QWidget *title = box->findChild<QWidget *>(QStringLiteral("widget_title"));
        QCOMPARE(title->geometry().top(), 0);
        QCOMPARE(title->width(), 400);
        QPushButton *close = box->findChild<QPushButton *>(QStringLiteral("btn_close"));
        QVERIFY(close->isFlat());
        // The button must end within its own width of the right edge: if it is 32 wide, its right
        // side lies at x 368 or beyond.
        QVERIFY(close->geometry().right() >= 400 - close->width());
        box->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(guard.isNull());
    }

    // Above 1600 the box is a quarter of the screen width, in whole pixels, and the height keeps
    // the 400 to 130 ratio. 1603 / 4 gives 400 and 1604 / 4 gives 401; 1920 gives 480 by 156.
    // Narrower screens, and a width of 0, get the minimum of 400 by 130.
    void messageBoxSizeFollowsTheScreen_data()
    {
        QTest::addColumn<int>("screenWidth");
        QTest::addColumn<QSize>("size");
        QTest::newRow("1366") << 1366 << QSize(400, 130);
        QTest::newRow("1599") << 1599 << QSize(400, 130);
        QTest::newRow("1600") << 1600 << QSize(400, 130);
        QTest::newRow("1603") << 1603 << QSize(400, 130);
        QTest::newRow("1604") << 1604 << QSize(401, 130);
        QTest::newRow("1920") << 1920 << QSize(480, 156);
        QTest::newRow("2560") << 2560 << QSize(640, 208);
        QTest::newRow("no screen") << 0 << QSize(400, 130);
    }
    void messageBoxSizeFollowsTheScreen()
    {
        QFETCH(int, screenWidth);
        QFETCH(QSize, size);
        QCOMPARE(messageBox::sizeForScreenWidth(screenWidth), size);
    }

    void longMessageNeverGrowsTheBox()
    {
        auto *box = new messageBox;
        box->setMessage(QStringLiteral("A receiver refused the password after a long exchange. ").repeated(12));
        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box));
        QCOMPARE(box->size(), QSize(400, 130));
        QLabel *middle = box->findChild<QLabel *>(QStringLiteral("label_middle"));
        QVERIFY(middle->wordWrap());
        // geometry() is relative to the label's parent, so it is shifted into box coordinates
        // first. The whole label then has to lie inside the box, not just its top left corner.
        QVERIFY(box->rect().contains(middle->geometry().translated(middle->parentWidget()->mapTo(box, QPoint()))));
        box->close();
    }

    // Texts shown in the box are plain: markup that arrives in a message stays visible as it is.
    void messageIsPlainText()
    {
        auto *box = new messageBox;
        box->setMessage(QStringLiteral("<b>name</b>"));
        // QLabel's default format guesses from the content and would render these tags as bold.
        QCOMPARE(box->findChild<QLabel *>(QStringLiteral("label_middle"))->textFormat(), Qt::PlainText);
        box->close();
    }

    void aboutBox_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("closed with OK") << "btn_ok";
        QTest::newRow("closed with the title button") << "btn_close";
    }
    void aboutBox()
    {
        QFETCH(QString, button);
        messageBox::setMakerWebsite(QStringLiteral("http://maker.test/"));
        QStringList texts;
        const bool closed = runModal([] { showAboutBox(); },
                                     [&](messageBox *box) {
                                         // The texts are copied while the box is open, because it
                                         // no longer exists once runModal returns.
                                         for (const char *name : {"label_top", "label_middle", "label_bottom"})
                                             texts << box->findChild<QLabel *>(QLatin1String(name))->text();
                                     },
                                     button);
        QVERIFY(closed);
        QCOMPARE(texts, (QStringList{"Version:1.0.1.805", "Copyright © 2024 Telvano Labs. All rights reserved.",
                                     "Website: <a href=\"http://maker.test/\">http://maker.test/</a>"}));
    }

    // The build sets no web address by default: then the About text has no link line.
    void aboutBoxWithoutWebsite()
    {
        QVERIFY(QStringLiteral(TELVANO_MAKER_WEBSITE).isEmpty());
        // Clears the address another test may have left in the static setting.
        messageBox::setMakerWebsite(QString());
        // Starts as a text no label would show, so an empty result can only come from the label
        // itself.
        QString bottom = QStringLiteral("unset");
        const bool closed = runModal([] { showAboutBox(); },
                                     [&](messageBox *box) { bottom = box->findChild<QLabel *>("label_bottom")->text(); },
                                     QStringLiteral("btn_ok"));
        QVERIFY(closed);
        QCOMPARE(bottom, QString());
    }

    // A click on the website opens it through the platform's opener.
    void aboutLinkOpensTheWebsite()
    {
        platform::FakeProcess fake;
        // Declared after the fake, so it is destroyed first and the fake outlives its use as
        // backend.
        platform::ScopedBackend<platform::Process> scoped(&fake);
        messageBox::setMakerWebsite(QStringLiteral("http://maker.test/"));
        auto *box = new messageBox;
        box->setAboutInfo();
        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box));
        QLabel *bottom = box->findChild<QLabel *>(QStringLiteral("label_bottom"));
        const QFontMetrics metrics(bottom->font());
        const QRect area = bottom->contentsRect();
        // Aims 20 pixels past the width of "Website: " in the label's own font, which lands on the
        // link and not on the plain text in front of it.
        const int x = area.left() + metrics.horizontalAdvance(QStringLiteral("Website: ")) + 20;
        QTest::mouseClick(bottom, Qt::LeftButton, Qt::NoModifier, QPoint(x, area.center().y()));
        // Exactly one request must have reached the fake, and the second half of the recorded pair
        // is the address.
        QCOMPARE(fake.opened().size(), 1);
        QCOMPARE(fake.opened().first().second, QStringLiteral("http://maker.test/"));
        box->close();
    }

    // ---- QuorilWindowCient's frame ---------------------------------------------------

    void mainWindowFrame()
    {
        QuorilWindowCient window;
        // Unlike the message box, the main window has no maximise hint.
        const Qt::WindowFlags wanted = Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                                       | Qt::WindowStaysOnTopHint;
        QCOMPARE(window.windowFlags() & ~Qt::WindowType_Mask, wanted);
        QCOMPARE(window.windowTitle(), QStringLiteral("TelvanoShare"));
        window.showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.size(), QSize(400, 640)); // the larger screen side is below 1920

        QWidget *title = window.findChild<QWidget *>(QStringLiteral("widget_title"));
        // Mapped through the parents, since the title widget need not be a direct child of the
        // window.
        QCOMPARE(title->mapTo(&window, QPoint()), QPoint(0, 0));
        QCOMPARE(title->width(), 400);
        QCOMPARE(window.findChild<QLabel *>(QStringLiteral("mWindowTitle"))->text(), QStringLiteral("TelvanoShare"));
        for (const char *name : {"btn_min", "btn_close"}) {
            QPushButton *button = window.findChild<QPushButton *>(QLatin1String(name));
            QCOMPARE(button->size(), QSize(32, 32));
            QVERIFY(title->rect().contains(button->geometry()));
        }
        // The close button sits 20 pixels from the right edge.
        QPushButton *close = window.findChild<QPushButton *>(QStringLiteral("btn_close"));
        // The point at x = width() is the first one right of the button, so it must map to 380;
        // with a width of 32 the button covers 348 to 379.
        QCOMPARE(close->mapTo(&window, QPoint(close->width(), 0)).x(), 400 - 20);
    }

    void mainWindowButtons()
    {
        QuorilWindowCient window;
        window.showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("btn_min")), Qt::LeftButton);
        QTRY_VERIFY(window.isMinimized());
        // Brings the window back from minimised before its close button is clicked.
        window.showNormal();

        // The click is queued so that it happens inside exec(); closing has to end the loop with
        // 0, while the 20 second timer ends it with 1.
        QTimer::singleShot(0, [&] {
            QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("btn_close")), Qt::LeftButton);
        });
        QTimer::singleShot(20000, [] { QCoreApplication::exit(1); });
        QCOMPARE(QCoreApplication::exec(), 0);
    }

    void mainWindowAboutFromTheTray()
    {
        QuorilWindowCient window;
        QAction *about = trayOf(&window)->contextMenu()->actions().first();
        QString version;
        // Triggering About blocks until the box closes, as runModal needs. Unlike in menuActions,
        // the real showAbout runs here, not a counter.
        QVERIFY(runModal([about] { about->trigger(); },
                         [&](messageBox *box) { version = box->findChild<QLabel *>(QStringLiteral("label_top"))->text(); },
                         QStringLiteral("btn_ok")));
        QCOMPARE(version, QStringLiteral("Version:1.0.1.805"));
    }
};

// Widgets need a full QApplication, which this macro creates.
QTEST_MAIN(TestFrame)
#include "tst_frame.moc"
