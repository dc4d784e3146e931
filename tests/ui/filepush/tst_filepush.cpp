// The main window's file push, settings and web servers, driven as a user drives
// them against the simulated receiver (a Windows receiver): the push-file lines
// byte for byte, the receiver fetching the pushed file, any other path refused,
// the port search past held ports, a push ending the reconnection path, the
// sound switch within a running stream, a rename reaching the next request, and
// the HTTP server answering only listed receivers.
#include "core/settings/settings.h"
#include "core/stream/desktop_rtsp.h"
#include "logging/destination.h"
#include "logging/logger.h"
#include "ui/confirmmessagebox.h"
#include "ui/desktop_preview_tv_and_board.h"
#include "ui/dialog_change_name.h"
#include "ui/filedownloaddialog.h"
#include "ui/quorildevicelistview.h"
#include "ui/quorilwindowcient.h"

#include "modal.h"
#include "receiverpeer.h"
#include "testenv.h"
#include "windowdriver.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Runs a callback at each move of a widget.
class MoveWatch : public QObject
{
public:
    MoveWatch(QWidget *widget, std::function<void()> moved) : mMoved(std::move(moved))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Move)
            mMoved();
        return false;
    }

private:
    std::function<void()> mMoved;
};

using namespace windowdriver;

// Written out here rather than borrowed from Qt, so that the test does not
// restate the code: letters, digits and "-._~" stay, every other byte is %XX.
QByteArray percentEncoded(const QByteArray &bytes)
{
    QByteArray out;
    for (unsigned char c : bytes) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += char(c);
        else
            out += '%' + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
    }
    return out;
}

QJsonObject data(const QJsonValue &record)
{
    return record.toObject().value(QStringLiteral("data")).toObject();
}

QByteArray requestBytes(const QJsonValue &request)
{
    return QByteArray::fromHex(request.toObject().value(QStringLiteral("hex")).toString().toLatin1());
}

QByteArray writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
}

} // namespace

class TestFilePush : public QObject
{
    Q_OBJECT

private:
    // A Windows receiver (feature bit 9) with every port.
    bool startReceiver(ReceiverPeer &peer, const QStringList &extra = {})
    {
        const QStringList args{QStringLiteral("--services"),
                               QStringLiteral("discovery,control,keepalive,state,rtsp,video,audio,input,permission,pages,screen"),
                               QStringLiteral("--set"), QStringLiteral("discovery.reply=0:Board Room:1:d:w:feature=200:")};
        return peer.start(args + extra);
    }

    void makeWindow()
    {
        mWindow.reset(new QuorilWindowCient());
        mWindow->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(mWindow.get()));
    }

    QString page() const { return windowdriver::page(mWindow.get()); }

    static ConfirmMessagebox *confirmBox()
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<ConfirmMessagebox *>(w))
                return box;
        return nullptr;
    }

    static QString questionOf(ConfirmMessagebox *box) { return box->findChild<QLabel *>("label_tip")->text(); }

    static void emptyDownloads()
    {
        QDir downloads(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        for (const QString &name : downloads.entryList(QDir::Files))
            downloads.remove(name);
    }

    // Closes the download dialog once it shows a finished file.
    static void closeWhenFinished(QTimer &closer)
    {
        FileDownloadDialog *dialog = fileDownloadDialogInstance();
        connect(&closer, &QTimer::timeout, dialog, [dialog] {
            if (dialog->isVisible() && dialog->findChild<QPushButton *>("btn_open_file")->isVisible())
                QTest::mouseClick(dialog->findChild<QPushButton *>("pushButton"), Qt::LeftButton);
        });
        closer.start(50);
    }
    QPushButton *button(const char *name) const { return mWindow->findChild<QPushButton *>(name); }

    bool connectToReceiver() { return windowdriver::connectToReceiver(mWindow.get()); }

    // Presses "Push File" and picks the file in the file dialog (or cancels it on an empty path).
    // Returns what the dialog showed: its caption, filter and folder.
    QStringList pushThroughDialog(const QString &path)
    {
        QStringList seen;
        QTimer picker;
        picker.setInterval(50);
        connect(&picker, &QTimer::timeout, this, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            if (!dialog || !dialog->isVisible()) {
                if (modal && !modal->inherits("DialogRequestMirror"))
                    qWarning() << "unexpected modal window" << modal;
                return;
            }
            if (seen.isEmpty())
                seen << dialog->windowTitle() << dialog->nameFilters().join(QLatin1Char('|'))
                     << dialog->directory().absolutePath();
            if (path.isEmpty()) {
                dialog->reject();
                return;
            }
            // Typed as a user types it: selectFile leaves a focused field alone.
            dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(path);
            static_cast<QDialog *>(dialog)->accept(); // as the Open button does
        });
        picker.start();
        QTest::mouseClick(button("btn_send_file"), Qt::LeftButton);
        return seen;
    }

    std::unique_ptr<QuorilWindowCient> mWindow;
    QTranslator mTranslator;

private slots:
    void initTestCase()
    {
        QVERIFY(!testenv::receiverNamespace().isEmpty());
        QVERIFY(mTranslator.load(QStringLiteral(":/res/res/en.qm")));
        QCoreApplication::installTranslator(&mTranslator);
        LogLines::install();
        setClientName(QStringLiteral("Presenter"));
        desktop_rtsp::setAudioEncoderName("aac");
    }

    void init()
    {
        LogLines::clear();
        setSoundEnable(1);
        setClientName(QStringLiteral("Presenter"));
    }

    void cleanup() { mWindow.reset(); }

    void pushAndFetch_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("encodedName"); // the file name's part of the path, as announced
        QTest::newRow("blank in the name") << QStringLiteral("a b.pdf") << QByteArray("a%20b.pdf");
        QTest::newRow("letters outside ASCII") << QStringLiteral("Übersicht 年.txt")
                                               << QByteArray("%C3%9Cbersicht%20%E5%B9%B4.txt");
        QTest::newRow("plus, brackets, tilde") << QStringLiteral("x+y (1)~_-.mp4") << QByteArray("x%2By%20%281%29~_-.mp4");
    }

    // The two command lines byte for byte, the socket closed after them, and the
    // receiver fetching exactly the pushed bytes by the announced path.
    void pushAndFetch()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, encodedName);
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        makeWindow();
        QVERIFY(connectToReceiver());
        QVERIFY(button("btn_send_file")->isVisible());

        const QString folder = testenv::tmpDir() + QStringLiteral("/push");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QLatin1Char('/') + name;
        const QByteArray sha = writeFile(path, QByteArray(70000, 'p') + name.toUtf8());

        const QStringList seen = pushThroughDialog(path);
        QCOMPARE(seen.value(0), QStringLiteral("Push File"));
        QCOMPARE(seen.value(1),
                 QStringLiteral("*.txt *.pdf *.c *.htm *.html *.doc *.docx *.xml *.xls *.xlsx *.ppt *.pptx"
                                " *.jpg *.gif *.bmp *.png *.jpeg *.mp3 *.ra *.m4r *.ogg *.flac *.aac *.dts *.amr"
                                " *.flv *.f4v *.pmp *.3gp *.mov *.3gpp *.asf *.avi *.m4v *.mov *.mpe *.mpeg *.rmvb"
                                " *.ts *.tp *.m2ts *.wmv *.mp4 *.mkv"));
        QCOMPARE(seen.value(2), QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));

        const QJsonArray fetched = peer.waitForRecords("keepalive", "fetched", 1, 15000);
        QCOMPARE(fetched.size(), 1);
        const QJsonArray auth = requests(peer, "keepalive", "auth");
        const QJsonArray open = requests(peer, "keepalive", "Openfile");
        QCOMPARE(auth.size(), 1);
        QCOMPARE(open.size(), 1);
        QCOMPARE(requestBytes(auth.at(0)), QByteArray("auth\r\n test 8989 Quoril \r\n\r\n"));
        const QByteArray announced = percentEncoded(QFile::encodeName(folder) + '/') + encodedName;
        QCOMPARE(requestBytes(open.at(0)), "Openfile\r\nOpen /" + announced + " file/upload \r\n");
        // Both lines on one connection, which the sender then closed.
        QCOMPARE(auth.at(0).toObject().value("conn"), open.at(0).toObject().value("conn"));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonValue &rec : peer.records("keepalive"))
                    if (rec.toObject().value("kind").toString() == "closed" && data(rec).value("by") == "peer" &&
                        data(rec).value("conn") == open.at(0).toObject().value("conn"))
                        return true;
                return false;
            }(),
            5000);

        QCOMPARE(data(fetched.at(0)).value("status").toInt(), 200);
        QCOMPARE(data(fetched.at(0)).value("sha256").toString().toLatin1(), sha);
    }

    // The server answers the pushed file only: other files, the folder, the same
    // file under another name, and a fetch from a peer that is not its receiver fail.
    void otherPathsAreRefused()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        makeWindow();
        QVERIFY(connectToReceiver());
        const QString folder = testenv::tmpDir() + QStringLiteral("/refuse");
        QVERIFY(QDir().mkpath(folder));
        writeFile(folder + "/pushed.txt", "pushed");
        writeFile(folder + "/neighbour.txt", "neighbour");
        QVERIFY(QFile::link(folder + "/neighbour.txt", folder + "/alias.txt"));
        pushThroughDialog(folder + "/pushed.txt");
        QCOMPARE(peer.waitForRecords("keepalive", "fetched", 1, 15000).size(), 1);

        const QByteArray dir = percentEncoded(QFile::encodeName(folder));
        const struct
        {
            QByteArray path;
            int status;
        } cases[] = {
            {dir + "%2Fpushed.txt", 200},
            {dir + "%2Fneighbour.txt", 404},
            {dir + "%2Falias.txt", 404},
            {dir, 404},
            {dir + "%2F", 404},
            {dir + "%2F..%2F..%2F..%2Fetc%2Fpasswd", 404},
            {"%2Fetc%2Fpasswd", 404},
        };
        for (const auto &c : cases) {
            const QJsonObject answer = peer.call("keepalive", "fetch", QJsonObject{{"path", QString::fromLatin1(c.path)}})
                                           .toObject();
            QVERIFY2(answer.value("status").toInt() == c.status, c.path.constData());
        }

        // The sender itself is not the receiver: turned away before any answer.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, 8989);
        QVERIFY(socket.waitForConnected(5000));
        socket.write("GET /" + dir + "%2Fpushed.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        while (socket.waitForReadyRead(3000)) {
        }
        QVERIFY(!socket.readAll().contains("pushed"));
    }

    // With 8989 and 8990 held the server takes 8991, and the push says so.
    void portSearchSkipsHeldPorts()
    {
        QTcpServer held[2];
        QVERIFY(held[0].listen(QHostAddress::AnyIPv4, 8989));
        QVERIFY(held[1].listen(QHostAddress::AnyIPv4, 8990));
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        makeWindow();
        QVERIFY(connectToReceiver());
        const QString path = testenv::tmpDir() + QStringLiteral("/held.txt");
        const QByteArray sha = writeFile(path, "held ports");
        pushThroughDialog(path);
        const QJsonArray fetched = peer.waitForRecords("keepalive", "fetched", 1, 15000);
        QCOMPARE(fetched.size(), 1);
        const QJsonArray auth = requests(peer, "keepalive", "auth");
        QCOMPARE(auth.size(), 1);
        QCOMPARE(requestBytes(auth.at(0)), QByteArray("auth\r\n test 8991 Quoril \r\n\r\n"));
        QCOMPARE(data(fetched.at(0)).value("port").toInt(), 8991);
        QCOMPARE(data(fetched.at(0)).value("sha256").toString().toLatin1(), sha);
    }

    // A cancelled file dialog sends nothing; a receiver that never accepts on 8121
    // costs the push its 4000 ms wait and one log line, nothing else.
    void cancelledOrUnreachable()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer, {"--set", "keepalive.accept=stall"}));
        makeWindow();
        QVERIFY(connectToReceiver());
        pushThroughDialog(QString());
        QCOMPARE(logCount("connect failed"), 0);

        const QString path = testenv::tmpDir() + QStringLiteral("/unreachable.txt");
        writeFile(path, "x");
        QElapsedTimer took;
        took.start();
        pushThroughDialog(path);
        QVERIFY2(took.elapsed() >= 3900, qPrintable(QString::number(took.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(logCount("connect failed"), 1, 5000); // the logger writes on a thread of its own
        QCOMPARE(page(), QStringLiteral("page_mirroring"));
        QVERIFY(requests(peer, "keepalive", "auth").isEmpty());
        // The push never reached the receiver: the file is not on offer.
        const QJsonObject answer = peer.call("keepalive", "fetch",
                                             QJsonObject{{"host", testenv::senderIp()}, {"port", 8989},
                                                         {"path", QString::fromLatin1(percentEncoded(QFile::encodeName(path)))}})
                                       .toObject();
        QCOMPARE(answer.value("status").toInt(), 404);
    }

    // After a push a broken stream is the receiver gone to the file: no reconnection.
    void pushEndsTheReconnectionPath()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        makeWindow();
        QVERIFY(connectToReceiver());
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QVERIFY(!peer.waitForRecords("video", "packet", 3, 20000).isEmpty());
        const QString path = testenv::tmpDir() + QStringLiteral("/during-stream.txt");
        writeFile(path, "during the stream");
        pushThroughDialog(path);
        QCOMPARE(peer.waitForRecords("keepalive", "fetched", 1, 15000).size(), 1);
        QVERIFY(peer.stopService(QStringLiteral("rtsp")));
        QTRY_VERIFY_WITH_TIMEOUT(logCount("Movari is disconnected by user cutoff") == 1, 20000);
        QCOMPARE(page(), QStringLiteral("page_mirroring"));
        QCOMPARE(requests(peer, "rtsp", "SETUP").size(), 2);
    }

    // A moderated receiver is asked first; the file dialog comes only when it allows.
    void moderatedReceiverAsksFirst_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("pushed");
        QTest::newRow("allowed") << "allowed\r\n" << true;
        QTest::newRow("denied") << "denyed\r\n" << false;
    }
    void moderatedReceiverAsksFirst()
    {
        QFETCH(QString, answer);
        QFETCH(bool, pushed);
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        QVERIFY(peer.set("control", "replies", moderatorReplies()));
        QVERIFY(peer.set("permission", "replies", QJsonObject{{"Connected", answer}}));
        makeWindow();
        QVERIFY(connectToReceiver());
        QTRY_COMPARE_WITH_TIMEOUT(button("btnMirrorStart")->text(), QStringLiteral("Request Sharing"), 10000);
        // A denial leaves its page up until the user closes it.
        QTimer closer;
        connect(&closer, &QTimer::timeout, this, [] {
            QWidget *modal = QApplication::activeModalWidget();
            QPushButton *close = modal ? modal->findChild<QPushButton *>("btn_close_dialog") : nullptr;
            if (modal && modal->inherits("DialogRequestMirror") && close && close->isVisible())
                QTest::mouseClick(close, Qt::LeftButton);
        });
        closer.start(200);
        const QString path = testenv::tmpDir() + QStringLiteral("/moderated.txt");
        writeFile(path, "asked first");
        const QStringList seen = pushThroughDialog(path);
        QCOMPARE(requests(peer, "permission", "Connected").size(), 1);
        QCOMPARE(seen.isEmpty(), !pushed);
        if (pushed) {
            QCOMPARE(peer.waitForRecords("keepalive", "fetched", 1, 15000).size(), 1);
        } else {
            QTest::qWait(500);
            QVERIFY(requests(peer, "keepalive", "Openfile").isEmpty());
        }
    }

    // The check box reaches the settings file and the running stream: no sound
    // datagrams while it is off, again once it is on.
    void soundSwitchDuringAStream()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        makeWindow();
        QVERIFY(connectToReceiver());
        auto *box = mWindow->findChild<QCheckBox *>("cbvoice");
        QVERIFY(box->isChecked());
        QTest::mouseClick(button("btnMirrorStart"), Qt::LeftButton);
        QVERIFY(!peer.waitForRecords("audio", "datagram", 3, 20000).isEmpty());

        const auto datagrams = [&] { return peer.waitForRecords("audio", "datagram", 0, 0).size(); };
        box->click();
        QCOMPARE(QSettings(settingsFilePath(), QSettings::IniFormat).value("sound_enable").toInt(), 0);
        QTest::qWait(500); // packets already on their way
        const int before = datagrams();
        QTest::qWait(1500);
        QCOMPARE(datagrams(), before);

        box->click();
        QCOMPARE(QSettings(settingsFilePath(), QSettings::IniFormat).value("sound_enable").toInt(), 1);
        QVERIFY(peer.waitForRecords("audio", "datagram", before + 3, 10000).size() >= before + 3);
    }

    // A new name goes out with the control link's next heartbeat.
    void renameReachesTheNextRequest()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        makeWindow();
        QVERIFY(connectToReceiver());
        QTRY_VERIFY_WITH_TIMEOUT(!requests(peer, "control", "/HeartBeat").isEmpty(), 5000);
        QCOMPARE(requests(peer, "control", "/HeartBeat").last().toObject().value("lines").toArray().at(1).toString(),
                 QStringLiteral("Presenter"));

        Dialog_change_name *dialog = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if ((dialog = qobject_cast<Dialog_change_name *>(w)))
                break;
        QVERIFY(dialog);
        modal::whenShown(dialog, [dialog] {
            auto *edit = dialog->findChild<QLineEdit *>("lineEdit");
            edit->clear();
            QTest::keyClicks(edit, QStringLiteral("Lecturer"));
            QTest::mouseClick(dialog->findChild<QPushButton *>("btn_ok"), Qt::LeftButton);
        });
        QTest::mouseClick(button("btn_client_name"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(button("btn_client_name")->text(), QStringLiteral("Lecturer"), 5000);
        const int sent = requests(peer, "control", "/HeartBeat").size();
        QTRY_VERIFY_WITH_TIMEOUT(requests(peer, "control", "/HeartBeat").size() > sent + 1, 5000);
        const QJsonArray beats = requests(peer, "control", "/HeartBeat");
        QCOMPARE(beats.last().toObject().value("lines").toArray().at(1).toString(), QStringLiteral("Lecturer"));
    }

    void downloadOffer_data()
    {
        QTest::addColumn<QString>("offered"); // the path after "downloadfile="
        QTest::addColumn<QString>("shownName");
        QTest::addColumn<bool>("accept");
        QTest::newRow("accepted") << "My+File%20(1).pptx" << "My File (1).pptx" << true;
        QTest::newRow("accepted, letters outside ASCII") << "docs/%E5%B9%B4%20%C3%9C.pdf" << "年 Ü.pdf" << true;
        QTest::newRow("refused") << "My+File%20(1).pptx" << "My File (1).pptx" << false;
        // A right-to-left override would show "exe.txt" for this program.
        QTest::newRow("format characters removed") << "%E2%80%AEtxt.exe" << "txt.exe" << true;
    }

    // The receiver offers a file: the question names it decoded; an accepted offer
    // fetches the URL as it came and stores the bytes, a refused one asks nothing.
    void downloadOffer()
    {
        QFETCH(QString, offered);
        QFETCH(QString, shownName);
        QFETCH(bool, accept);
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        const QByteArray content = QByteArray(50000, 'd') + offered.toUtf8();
        QVERIFY(peer.set("pages", "files", QJsonObject{{"/" + offered, QString::fromLatin1(content.toHex())}}));
        makeWindow();
        QVERIFY(connectToReceiver());
        QDir downloads(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        // Each row starts from an empty Downloads folder: the question names the file as it
        // will be saved, numbered when an earlier row left one of that name.
        emptyDownloads();
        const QStringList before = downloads.entryList(QDir::Files);
        QVERIFY(before.isEmpty());

        ConfirmMessagebox *box = confirmBox();
        QVERIFY(box);
        QString question;
        modal::whenShown(box, [&] {
            question = questionOf(box);
            QTest::mouseClick(box->findChild<QPushButton *>(accept ? "btn_ok" : "btn_cancel"), Qt::LeftButton);
        });
        // The download dialog runs its own modal loop from the start; closed once the file is in.
        FileDownloadDialog *dialog = fileDownloadDialogInstance();
        QTimer closer;
        closeWhenFinished(closer);
        QCOMPARE(peer.call("control", "push", QJsonObject{{"text", "downloadfile=" + offered + "\r\n"}}).toInt(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(question, "Whether receive the file(" + shownName + ")?", 10000);

        if (!accept) {
            QTest::qWait(1000);
            QVERIFY(peer.records("pages").isEmpty());
            QCOMPARE(downloads.entryList(QDir::Files), before);
            return;
        }
        const QJsonArray gets = peer.waitForRecords("pages", "get", 1, 10000);
        QCOMPARE(gets.size(), 1);
        QCOMPARE(data(gets.at(0)).value("path").toString(), "/" + offered);
        // The offer's slot returns at once now: the file is looked at once it is whole.
        QTRY_VERIFY_WITH_TIMEOUT(downloads.entryList(QDir::Files).size() == before.size() + 1
                                     && downloads.entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty(),
                                 10000);
        QString added;
        for (const QString &name : downloads.entryList(QDir::Files))
            if (!before.contains(name))
                added = name;
        QCOMPARE(added, shownName);
        QFile file(downloads.filePath(added));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 10000);
    }

    // Two offers 50 ms apart: the question on screen stays the first offer's while the
    // second arrives, its OK fetches only the first file, and the second offer is asked
    // in its turn.
    void offersAreAskedInTurn()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        QVERIFY(peer.set("pages", "files",
                         QJsonObject{{"/evil.desktop", QString::fromLatin1(QByteArray("first file").toHex())},
                                     {"/photo.jpg", QString::fromLatin1(QByteArray("second file").toHex())}}));
        makeWindow();
        QVERIFY(connectToReceiver());
        emptyDownloads();
        ConfirmMessagebox *box = confirmBox();
        QVERIFY(box);
        QStringList questions;
        modal::whenShown(box, [&] {
            questions << questionOf(box);
            QTimer::singleShot(50, box, [&] {
                peer.call("control", "push", QJsonObject{{"text", "downloadfile=photo.jpg\r\n"}});
            });
            // Long enough for the second offer to have reached the window.
            QTimer::singleShot(1500, box, [&] {
                questions << questionOf(box);
                QTest::mouseClick(box->findChild<QPushButton *>("btn_ok"), Qt::LeftButton);
                modal::whenShown(box, [&] {
                    questions << questionOf(box);
                    QTest::mouseClick(box->findChild<QPushButton *>("btn_cancel"), Qt::LeftButton);
                });
            });
        });
        QTimer closer;
        closeWhenFinished(closer);
        QCOMPARE(peer.call("control", "push", QJsonObject{{"text", "downloadfile=evil.desktop\r\n"}}).toInt(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(questions.size(), 3, 20000);
        QCOMPARE(questions, QStringList({"Whether receive the file(evil.desktop)?", "Whether receive the file(evil.desktop)?",
                                         "Whether receive the file(photo.jpg)?"}));
        QDir downloads(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        QTRY_COMPARE_WITH_TIMEOUT(downloads.entryList(QDir::Files), QStringList{"evil.desktop"}, 10000);
        QTest::qWait(500);
        const QJsonArray gets = peer.waitForRecords("pages", "get", 2, 0);
        QCOMPARE(gets.size(), 1);
        QCOMPARE(data(gets.at(0)).value("path").toString(), QStringLiteral("/evil.desktop"));
        QFile file(downloads.filePath("evil.desktop"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("first file"));
    }

    void windowAnswersAfterItsDialogsClose_data()
    {
        QTest::addColumn<int>("downloadSeconds"); // a download without a length before the keys; 0: none
        QTest::addColumn<QString>("keysWhen");    // what the dialogs show when the keys go
        // Escape to the program's small windows; else the download dialog's own button closes it.
        QTest::addColumn<bool>("allWindows");
        QTest::newRow("a long download, finished") << 6 << "finished" << true;
        QTest::newRow("a long download, still running") << 6 << "running" << true;
        QTest::newRow("a long download, finished, a second offer asked") << 6 << "asked" << true;
        QTest::newRow("a second offer asked, the download dialog closed by its button") << 6 << "asked" << false;
        QTest::newRow("only the hidden question box") << 0 << "" << true;
    }

    // Escape goes twice, half a second apart, to every small window of the program,
    // shown or not, as an automation tool or a window manager can send it. Whatever
    // those keys closed, the next offer is asked and its download shown, and the
    // window's buttons answer a click.
    void windowAnswersAfterItsDialogsClose()
    {
        QFETCH(int, downloadSeconds);
        QFETCH(QString, keysWhen);
        QFETCH(bool, allWindows);
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        QVERIFY(peer.set("pages", "unsized", QJsonObject{{"/long.bin", downloadSeconds}}));
        QVERIFY(peer.set("pages", "files", QJsonObject{{"/next.txt", QString::fromLatin1(QByteArray("next").toHex())},
                                                       {"/other.txt", QString::fromLatin1(QByteArray("other").toHex())}}));
        makeWindow();
        QVERIFY(connectToReceiver());
        emptyDownloads();
        ConfirmMessagebox *box = confirmBox();
        QVERIFY(box);
        FileDownloadDialog *dialog = fileDownloadDialogInstance();
        QPushButton *openFile = dialog->findChild<QPushButton *>("btn_open_file");
        // Driven from timers: on the old path a dialog holds an event loop of its own.
        // A key from xdotool waits in the X server's queue behind whatever the program
        // has not read yet, and can land on the next offer's windows after the test
        // has gone on. So each round of keys is counted once a small window of the
        // test, moved by xdotool right behind them, has seen its move: the X server
        // hands the program its events in order, so the keys have been handled by then.
        int escapes = 0;
        int sent = 0;
        QWidget marker(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint
                                    | Qt::WindowDoesNotAcceptFocus);
        marker.setAttribute(Qt::WA_ShowWithoutActivating);
        marker.setGeometry(0, 0, 1, 1);
        marker.show();
        QVERIFY(QTest::qWaitForWindowExposed(&marker));
        MoveWatch moved(&marker, [&] {
            if (marker.x() > escapes)
                escapes = marker.x();
        });
        // Once the keys have gone, each finished download is noted and its dialog closed.
        QString shown;
        QTimer seen;
        connect(&seen, &QTimer::timeout, this, [&] {
            if (escapes < 2 || !dialog->isVisible() || !openFile->isVisible())
                return;
            shown = dialog->storedFilePath();
            QTest::mouseClick(dialog->findChild<QPushButton *>("pushButton"), Qt::LeftButton);
        });
        seen.start(10);
        QTimer keys;
        keys.setInterval(500);
        connect(&keys, &QTimer::timeout, this, [&] {
            if (!allWindows) {
                // The download dialog goes; the second question, still up, is answered
                // OK: that file's download is shown in the dialog.
                keys.stop();
                QTest::mouseClick(dialog->findChild<QPushButton *>("pushButton"), Qt::LeftButton);
                QTimer::singleShot(300, box, [&] {
                    escapes = 2;
                    QTest::mouseClick(box->findChild<QPushButton *>("btn_ok"), Qt::LeftButton);
                });
                return;
            }
            // The X server hands a key to the window that has Qt's focus, shown or not.
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (qobject_cast<QDialog *>(widget) && widget->internalWinId())
                    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--window"),
                                                                  QString::number(widget->internalWinId()),
                                                                  QStringLiteral("Escape")});
            if (++sent == 2)
                keys.stop();
            QProcess::execute(QStringLiteral("xdotool"),
                              {QStringLiteral("windowmove"), QString::number(marker.internalWinId()),
                               QString::number(sent), QStringLiteral("0")});
        });
        QStringList asked;
        QTimer watch;
        if (downloadSeconds > 0) {
            modal::whenShown(box, [&] {
                asked << questionOf(box);
                QTest::mouseClick(box->findChild<QPushButton *>("btn_ok"), Qt::LeftButton);
            });
            connect(&watch, &QTimer::timeout, this, [&] {
                if (!dialog->isVisible())
                    return;
                if (keysWhen == "running" && dialog->findChild<QProgressBar *>()->isVisible()) {
                    watch.stop();
                    QTimer::singleShot(1000, &keys, [&] { keys.start(); });
                } else if (keysWhen != "running" && openFile->isVisible()) {
                    watch.stop();
                    if (keysWhen == "finished") {
                        keys.start();
                        return;
                    }
                    modal::whenShown(box, [&] {
                        asked << questionOf(box);
                        keys.start();
                    });
                    peer.call("control", "push", QJsonObject{{"text", "downloadfile=other.txt\r\n"}});
                }
            });
            watch.start(20);
            QCOMPARE(peer.call("control", "push", QJsonObject{{"text", "downloadfile=long.bin\r\n"}}).toInt(), 1);
        } else {
            keys.start();
        }
        QTRY_COMPARE_WITH_TIMEOUT(escapes, 2, (downloadSeconds + 20) * 1000 * kSlowdown);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 5000);
        QCOMPARE(asked.size(), keysWhen == "asked" ? 2 : downloadSeconds > 0 ? 1 : 0);
        if (!allWindows)
            QTRY_VERIFY_WITH_TIMEOUT(shown.endsWith(QLatin1String("/other.txt")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible() && box->isHidden(), 5000);

        // The next offer is asked, and its download has its dialog.
        const QString question = QStringLiteral("Whether receive the file(next.txt)?");
        modal::whenShown(box, [&] {
            asked << questionOf(box);
            QTest::mouseClick(box->findChild<QPushButton *>("btn_ok"), Qt::LeftButton);
        });
        QCOMPARE(peer.call("control", "push", QJsonObject{{"text", "downloadfile=next.txt\r\n"}}).toInt(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(asked.isEmpty() ? QString() : asked.last(), question, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(shown.endsWith(QLatin1String("/next.txt")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible() && box->isHidden(), 5000);

        desktop_preview_tv_and_board *preview = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if ((preview = qobject_cast<desktop_preview_tv_and_board *>(w)))
                break;
        QVERIFY(preview);
        // A click as the user makes it, through the X server, where a modal window would hold it back.
        const QPoint centre = button("btn_preview")->mapToGlobal(button("btn_preview")->rect().center());
        QCOMPARE(QProcess::execute(QStringLiteral("xdotool"),
                                   {QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
                                    QStringLiteral("click"), QStringLiteral("1")}),
                 0);
        QTRY_VERIFY_WITH_TIMEOUT(preview->isVisible() && mWindow->isHidden(), 5000);
        QVERIFY(QMetaObject::invokeMethod(mWindow.get(), "on_btnDisconnect_clicked"));
        QTRY_VERIFY_WITH_TIMEOUT(preview->isHidden() && mWindow->isVisible(), 5000);
    }

    // An offer in the receiver's last words, its link closed right behind it: the
    // link no longer knows the receiver's address, and no question is put.
    void offerWithoutAHostIsNotAsked()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        makeWindow();
        QVERIFY(connectToReceiver());
        ConfirmMessagebox *box = confirmBox();
        QVERIFY(box);
        QString asked;
        modal::whenShown(box, [&] {
            asked = questionOf(box);
            box->reject();
        });
        QCOMPARE(peer.call("control", "push", QJsonObject{{"text", "downloadfile=gone.txt"}, {"close", true}}).toInt(), 1);
        // The lost link takes the window back to the list.
        QTRY_COMPARE_WITH_TIMEOUT(page(), QStringLiteral("page_devicelist"), 20000);
        QTest::qWait(300);
        QCOMPARE(asked, QString());
        QVERIFY(peer.records("pages").isEmpty());
    }

    // The preview button opens the receiver's screen in place of this window; pressed
    // again (the preview is still on) it stops the preview's workers.
    void previewToggle()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer));
        makeWindow();
        QVERIFY(connectToReceiver());
        desktop_preview_tv_and_board *preview = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if ((preview = qobject_cast<desktop_preview_tv_and_board *>(w)))
                break;
        QVERIFY(preview);
        QTest::mouseClick(button("btn_preview"), Qt::LeftButton);
        QVERIFY(preview->isPreviewing());
        QTRY_VERIFY_WITH_TIMEOUT(preview->isVisible() && mWindow->isHidden(), 5000);
        QVERIFY(!peer.waitForRecords("screen", "request", 1, 10000).isEmpty());

        QVERIFY(QMetaObject::invokeMethod(mWindow.get(), "on_btn_preview_clicked"));
        QVERIFY(!preview->isPreviewing());
        const int asked = peer.waitForRecords("screen", "request", 0, 0).size();
        QTest::qWait(1500);
        QCOMPARE(peer.waitForRecords("screen", "request", 0, 0).size(), asked);

        // Once more it starts again for the same receiver; a disconnect closes it.
        QVERIFY(QMetaObject::invokeMethod(mWindow.get(), "on_btn_preview_clicked"));
        QVERIFY(preview->isPreviewing());
        QVERIFY(QMetaObject::invokeMethod(mWindow.get(), "on_btnDisconnect_clicked"));
        QVERIFY(!preview->isPreviewing());
        QTRY_VERIFY_WITH_TIMEOUT(preview->isHidden() && mWindow->isVisible(), 5000);
    }

    // The HTTP server on 56000 answers the receivers the list shows, and no one else.
    void httpServerAnswersListedReceivers()
    {
        ReceiverPeer peer;
        QVERIFY(startReceiver(peer, {"--set", "discovery.silent=true", "--services", "discovery,control,keepalive"}));
        makeWindow();
        // The server runs on this test's event loop: the receiver's answer is awaited with it running.
        const auto ask = [&](int tag) {
            peer.call("keepalive", "fetch",
                      QJsonObject{{"host", testenv::senderIp()}, {"port", 56000}, {"path", ""}, {"tag", tag}});
            const QJsonArray got = peer.waitForRecords("keepalive", "fetched", tag, 15000);
            return got.size() < tag ? QJsonObject() : data(got.at(tag - 1));
        };
        const QJsonObject before = ask(1);
        // 403, or a reset when the refusal beats the request's own bytes.
        QVERIFY2(before.value("status").toInt() == 403 || before.value("error").toString().contains("Reset"),
                 qPrintable(before.value("error").toString()));
        QVERIFY(peer.set("discovery", "silent", false));
        auto *list = mWindow->findChild<QuorilDeviceListView *>("listWidget");
        QTRY_COMPARE_WITH_TIMEOUT(list->shownAddresses(), QStringList{peer.address()}, 15000);
        const QJsonObject listed = ask(2);
        QVERIFY2(listed.value("status").toInt() == 200, qPrintable(listed.value("error").toString()));
    }
};

QTEST_MAIN(TestFilePush)
#include "tst_filepush.moc"
