// Start-up helpers: the style sheet and palette, the translation chosen from the
// system locale, the fonts behind the Windows names, showMessage, centring and the
// reaction to a second start.
#include "app/startup.h"
#include "logging/destination.h"
#include "logging/logger.h"
#include "ui/messagebox.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QtTest>

#include <cstdio>

namespace {

// Filled by collect, which the logger calls as a plain function; the test that uses it clears it
// first.
QStringList loggedLines;
void collect(const QString &line, Logging::Level)
{
    loggedLines << line;
}

QStringList styleWarnings;
QStringList allWarnings;
// A Qt message handler is a bare function without user data, hence the lists at namespace level.
// This one swallows what it gets, while catchStyleWarnings passes each message on.
void catchWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        allWarnings << message;
}
// Has to hold the handler that was replaced before a message arrives, since catchStyleWarnings
// calls it without a null check.
QtMessageHandler previousHandler = nullptr;
void catchStyleWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Matches Qt's complaints about a sheet it could not parse, in either case of "style"; other
    // messages are only passed on.
    if (message.contains(QLatin1String("style", Qt::CaseInsensitive)))
        styleWarnings << message;
    previousHandler(type, context, message);
}

// The keys that the probe prints, one per line, in this order.
const char *const ProbeKeys[][2] = {
    {"QObject", "str_already_running"},
    {"QObject", "str_password_erro"},
    {"QCommonWindow", "str_open"},
    {"QCommonWindow", "str_update"},
    {"messageBox", "str_ok"},
    {"messageBox", "str_company_website"},
};

// Run in a child process: QLocale::system() reads the locale from the environment once.
int languageProbe(int argc, char *argv[])
{
    QApplication app(argc, argv);
    loadLanguage();
    // translate() returns the key itself when no text is found, which is why "str_update" stands
    // unchanged in both expected lists. The parent decodes the lines as UTF-8.
    for (const auto &key : ProbeKeys)
        std::printf("%s\n", QCoreApplication::translate(key[0], key[1]).toUtf8().constData());
    return 0;
}

QColor pixel(QWidget *widget, int x, int y)
{
    // grab() renders the widget into an image, so windows lying over it do not matter. The
    // coordinates count from the widget's own top left corner.
    return widget->grab().toImage().pixelColor(x, y);
}

bool near(const QColor &a, const QColor &b)
{
    // Allows for rounding when colours are drawn. A green of 0x81 against 0x89 differs by 8 and
    // still passes; 0x80 differs by 9 and fails.
    return qAbs(a.red() - b.red()) <= 8 && qAbs(a.green() - b.green()) <= 8 && qAbs(a.blue() - b.blue()) <= 8;
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    // First, as in the program: before anything of the process touches the network.
    // Qt's network-configuration polling is off, and the first request (the board
    // pages' list in the program) brings no warning about it.
    void networkPollingOffWithoutWarnings()
    {
        // Has to come before the first QNetworkAccessManager of the process, because Qt reads the
        // variable when its network configuration code starts up.
        turnOffNetworkPolling();
        bool ok = false;
        // The bound is 86,400,000 ms, one day. The left side of && runs first, so ok is already
        // set when it is tested; it is false for a missing or non-numeric value.
        QVERIFY(qEnvironmentVariableIntValue("QT_BEARER_POLL_TIMEOUT", &ok) >= 24 * 3600 * 1000 && ok);
        QTcpServer server;
        // Without a port argument the system picks a free one, which the request reads back
        // through serverPort().
        QVERIFY(server.listen(QHostAddress::LocalHost));
        connect(&server, &QTcpServer::newConnection, &server, [&server] {
            QTcpSocket *socket = server.nextPendingConnection();
            // Answers on the first bytes, whatever was asked. The Content-Length of 2 has to match
            // the body "ok", and disconnectFromHost() closes only after the pending bytes are
            // written.
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                socket->disconnectFromHost();
            });
        });
        allWarnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(catchWarnings);
        QByteArray body;
        {
            // The inner block destroys the manager while the catcher is still installed, so
            // warnings from its teardown count too.
            QNetworkAccessManager manager;
            QNetworkReply *reply =
                manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/getPages").arg(server.serverPort()))));
            QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
            body = reply->readAll();
            delete reply;
        }
        // Runs the event loop a little longer so that delayed warnings still reach the catcher.
        QTest::qWait(100);
        qInstallMessageHandler(previous);
        QCOMPARE(body, QByteArray("ok"));
        QVERIFY2(allWarnings.isEmpty(), qPrintable(allWarnings.join(QStringLiteral("; "))));
    }

    void cleanup()
    {
        // The logger and the application's style sheet belong to the whole process, so each row
        // has to start without those of the one before. This also runs after tests that never used
        // a logger.
        Logging::Logger::destroyInstance();
        qApp->setStyleSheet(QString());
    }

    void styleSheetAndPalette_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("present");
        QTest::newRow("blue") << "blue" << true;
        QTest::newRow("gray") << "gray" << true;
        QTest::newRow("black") << "black" << true;
        QTest::newRow("navy") << "navy" << true;
        // No resource has this name: the sheet is expected to stay empty, yet the palette is still
        // set.
        QTest::newRow("missing") << "green" << false;
    }
    void styleSheetAndPalette()
    {
        QFETCH(QString, name);
        QFETCH(bool, present);
        // Starts from a red palette, so that the grey found at the end can only come from
        // loadStyle.
        QApplication::setPalette(QPalette(Qt::red));
        styleWarnings.clear();
        previousHandler = qInstallMessageHandler(catchStyleWarnings);
        loadStyle(name);
        QWidget probe; // polishing a widget parses the sheet
        probe.ensurePolished();
        qInstallMessageHandler(previousHandler);

        QFile resource(QStringLiteral(":/res/%1.css").arg(name));
        QCOMPARE(resource.open(QIODevice::ReadOnly), present);
        // For the missing sheet the file is not open, and the conditional then skips readAll().
        QCOMPARE(qApp->styleSheet(), present ? QString::fromLatin1(resource.readAll()) : QString());
        QCOMPARE(styleWarnings, QStringList());
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(QStringLiteral("#F0F0F0")));
    }

    // What the blue sheet does to real widgets.
    void blueSheetOnWidgets()
    {
        loadStyle(QStringLiteral("blue"));
        QWidget window;
        window.resize(200, 100);
        auto *title = new QWidget(&window);
        // A style sheet can select a widget by its object name, so the name is set before the
        // window is shown and polished.
        title->setObjectName(QStringLiteral("widget_title"));
        title->setGeometry(0, 0, 200, 40);
        auto *button = new QPushButton(QStringLiteral("OK"), &window);
        button->setGeometry(0, 50, 80, 30);
        auto *password = new QLineEdit(&window);
        password->setEchoMode(QLineEdit::Password);
        password->setGeometry(100, 50, 80, 30);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // The title is 40 pixels high, so y = 0 and y = 39 are its first and last rows, which have
        // different colours.
        QVERIFY(near(pixel(title, 100, 0), QColor(QStringLiteral("#1B89CA"))));
        QVERIFY(near(pixel(title, 100, 39), QColor(QStringLiteral("#1077B5"))));
        QCOMPARE(button->palette().color(QPalette::ButtonText), QColor(QStringLiteral("#F0F0F0")));
        QCOMPARE(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password), 9679);
    }

    void languageFromSystemLocale_data()
    {
        // Both lists follow the order of ProbeKeys, one text for each key, so a new key there
        // needs an entry in each list here.
        const QStringList english{"Application is running!", "Password error!", "Open", "str_update", "OK",
                                  "Website: "};
        const QStringList chinese{"程序已经运行！", "密码错误！", "打开", "str_update", "确定", "网站："};
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("Chinese, China") << "zh_CN.UTF-8" << chinese;
        QTest::newRow("Chinese, Taiwan") << "zh_TW.UTF-8" << chinese;
        // Given without an encoding suffix, to show that the choice does not depend on one. The
        // three Chinese territories share one translation, and the remaining rows all get English.
        QTest::newRow("Chinese, Singapore") << "zh_SG" << chinese;
        QTest::newRow("English") << "en_US.UTF-8" << english;
        QTest::newRow("German") << "de_DE.UTF-8" << english;
        QTest::newRow("Japanese") << "ja_JP.UTF-8" << english;
        QTest::newRow("neutral") << "C" << english;
    }
    void languageFromSystemLocale()
    {
        QFETCH(QString, locale);
        QFETCH(QStringList, texts);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Inherited LC_ settings could otherwise take part in the choice. keys() returns a
        // separate list, so removing entries does not disturb the loop.
        for (const QString &name : env.keys()) {
            if (name.startsWith(QLatin1String("LC_")))
                env.remove(name);
        }
        // All three variables name the same locale, so the result is the same whichever of them
        // the lookup reads first.
        env.insert(QStringLiteral("LANG"), locale);
        env.insert(QStringLiteral("LC_ALL"), locale);
        env.insert(QStringLiteral("LANGUAGE"), locale);
        child.setProcessEnvironment(env);
        // Starts this same program again; main sees the option and runs languageProbe instead of
        // the tests.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--language-probe")});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        // Skipping empty parts drops the piece after the last newline. Lines are not trimmed, so
        // the space at the end of "Website: " has to arrive as well.
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 texts);
        const QByteArray err = child.readAllStandardError();
        QVERIFY2(err.contains("language is : "), err.constData());
    }

    // The Windows font names resolve to installed fonts through the bundled fontconfig file.
    void fontAliases_data()
    {
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QString>("used");
        QTest::newRow("Microsoft YaHei") << "Microsoft YaHei" << "WenQuanYi Micro Hei";
        QTest::newRow("微软雅黑") << "微软雅黑" << "WenQuanYi Micro Hei";
        QTest::newRow("NSimSun") << "NSimSun" << "WenQuanYi Micro Hei";
        QTest::newRow("新宋体") << "新宋体" << "WenQuanYi Micro Hei";
        QTest::newRow("Calibri") << "Calibri" << "Carlito";
    }
    void fontAliases()
    {
        QFETCH(QString, asked);
        QFETCH(QString, used);
        // QFontInfo reports the family that matching really chose, whereas QFont::family() would
        // only repeat the name asked for.
        QCOMPARE(QFontInfo(QFont(asked, 10, QFont::Normal, false)).family(), used);
    }

    void showMessageRunsAModalBox_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("OK") << "btn_ok";
        QTest::newRow("close") << "btn_close";
    }
    void showMessageRunsAModalBox()
    {
        QFETCH(QString, button);
        // Becomes null when the box is deleted, which lets the test check its lifetime after
        // showMessage returns.
        QPointer<messageBox> shown;
        QString middle;
        QSize size;
        bool closedByButton = false;
        // showMessage blocks until the box is closed, so the click has to be queued beforehand;
        // the timer fires inside the box's own event loop. The captured locals outlive it, as the
        // test is still waiting in that call.
        QTimer::singleShot(0, [&] {
            shown = qobject_cast<messageBox *>(QApplication::activeModalWidget());
            if (!shown)
                return;
            middle = shown->findChild<QLabel *>(QStringLiteral("label_middle"))->text();
            size = shown->size();
            QTest::mouseClick(shown->findChild<QPushButton *>(button), Qt::LeftButton);
            // Read right after the click, so a box that only the guard timer closes later leaves
            // this false and fails the test.
            closedByButton = !shown->isVisible();
        });
        // Ends the box if the button did not, so that a fault fails the test instead of hanging it.
        QTimer guard;
        connect(&guard, &QTimer::timeout, [] {
            if (QWidget *modal = QApplication::activeModalWidget())
                modal->close();
        });
        guard.start(20000);
        // This process loads no translation, so tr() returns the key and the label is expected to
        // show it as it is.
        showMessage(QObject::tr("str_password_erro"));
        QVERIFY(shown.isNull()); // deleted on close
        QVERIFY(closedByButton);
        QCOMPARE(middle, QStringLiteral("str_password_erro"));
        QCOMPARE(size, QSize(400, 130));
    }

    void centredOnScreen_data()
    {
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QPoint>("position");
        // The expected values fit (last pixel - window size) / 2. Here the last column is 1919 and
        // the last row 1079, so x = (1919 - 800) / 2 = 559 and y = (1079 - 600) / 2 = 239.
        QTest::newRow("1920 x 1080, 800 wide") << QRect(0, 0, 1920, 1080) << QSize(800, 600) << QPoint(559, 239);
        QTest::newRow("1366 x 768, the window") << QRect(0, 0, 1366, 768) << QSize(400, 640) << QPoint(482, 63);
        // A larger window gets a negative position, with halves cut towards zero: (1365 - 1500) /
        // 2 = -67 and (767 - 800) / 2 = -16. Rounding down would give -68 and -17.
        QTest::newRow("window larger than screen") << QRect(0, 0, 1366, 768) << QSize(1500, 800) << QPoint(-67, -16);
    }
    void centredOnScreen()
    {
        QFETCH(QRect, screen);
        QFETCH(QSize, window);
        QFETCH(QPoint, position);
        // The leading :: is needed because this slot has the same name and would hide the function
        // under test.
        QCOMPARE(::centredOnScreen(screen, window), position);
    }

    void secondStartRestoresTheWindow_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("logged");
        // The message is written at debug level, so trace and debug let it through and info drops
        // it.
        QTest::newRow("trace") << int(Logging::TraceLevel) << true;
        QTest::newRow("debug") << int(Logging::DebugLevel) << true;
        QTest::newRow("info") << int(Logging::InfoLevel) << false;
    }
    void secondStartRestoresTheWindow()
    {
        QFETCH(int, level);
        QFETCH(bool, logged);
        loggedLines.clear();
        // Level and destination have to be in place before raiseForSecondStart, the call whose log
        // line is counted.
        Logging::Logger::instance().setLoggingLevel(Logging::Level(level));
        Logging::Logger::instance().addDestination(Logging::MakeFunctorDestination(collect));

        QMainWindow window;
        window.resize(300, 200);
        window.showMinimized();
        // The window system may minimise the window only after a delay. Without the wait, the
        // window might never have been minimised and the checks below would prove nothing.
        QTRY_VERIFY(window.isMinimized());
        raiseForSecondStart(&window);
        QVERIFY(!window.isMinimized());
        QVERIFY(window.isVisible());
        Logging::Logger::destroyInstance();

        QCOMPARE(loggedLines.size(), logged ? 1 : 0);
        if (logged) {
            // The line has to end with a hexadecimal number after 0x and one space, so a change in
            // how the logger joins values shows up here.
            const QRegularExpression pattern(QStringLiteral("^DEBUG .* Telvano already start\\.\\.\\. 0x[0-9a-f]+ $"));
            QVERIFY2(pattern.match(loggedLines[0]).hasMatch(), qPrintable(loggedLines[0]));
        }
    }
};

int main(int argc, char *argv[])
{
    // Has to be tested before the QApplication below is made, since languageProbe creates its own
    // and a process may have only one. QTest::qExec would also reject the unknown option.
    if (argc > 1 && qstrcmp(argv[1], "--language-probe") == 0)
        return languageProbe(argc, argv);
    QApplication app(argc, argv);
    TestStartup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
