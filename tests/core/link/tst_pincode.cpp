// The PIN lookup against a local stand-in for the lookup service
// (pin_service.py on 127.0.0.1) and the reachability test against a local
// listener on port 8121: the request, each answer and the status it gives,
// the 6000 ms time-out, a second lookup over an outstanding one, and the
// address and number conversions.
#include "core/link/pincode.h"
#include "testenv.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The lookup service: answers by PIN, records every request it got.
class PinService
{
public:
    // Ends the script even when a failed check leaves a test early, because the tests hold the
    // service as a local object. Waiting after the kill lets QProcess see the exit before it is
    // destroyed itself.
    ~PinService()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Passes the answers to the script as one JSON argument and takes the first line it prints as
    // the port. Returns false if the process does not start or gives no usable port within 10
    // seconds.
    bool start(const QJsonObject &answers)
    {
        const QString script = testenv::sourceDir() + QStringLiteral("/tests/core/link/pin_service.py");
        // The arguments go as a list, without a shell, so the quotes in the JSON need no escaping.
        m_process.start(testenv::python(),
                        {script, QString::fromUtf8(QJsonDocument(answers).toJson(QJsonDocument::Compact))});
        if (!m_process.waitForStarted(5000))
            return false;
        QElapsedTimer timer;
        timer.start();
        // Waits for a complete line, not just for some bytes, so that a port number cut in two is
        // not read as a shorter one.
        while (!m_process.canReadLine() && timer.elapsed() < 10000)
            m_process.waitForReadyRead(100);
        // toInt() gives 0 for empty or non-numeric text, which the next line turns into a failure.
        m_port = m_process.readLine().trimmed().toInt();
        return m_port > 0;
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port)); }
    // After the port line, each line of output is one request as a JSON object. New lines are
    // added to those read before, so repeated calls return the whole history and a test can poll
    // this for a growing count.
    QList<QJsonObject> requests()
    {
        while (m_process.canReadLine())
            m_requests << QJsonDocument::fromJson(m_process.readLine()).object();
        return m_requests;
    }

private:
    QProcess m_process;
    int m_port = 0;
    QList<QJsonObject> m_requests;
};

QJsonObject answer(const QString &body, int code = 200, int delayMs = 0)
{
    // The script gets the status code, body and delay of an answer under these keys; the defaults
    // make a prompt 200.
    return QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("body"), body},
                       {QStringLiteral("delay_ms"), delayMs}};
}

// The lookup answer's JSON text for a status and an address value.
QString lookup(const QString &status, const QJsonValue &ip = QJsonValue(QJsonValue::Undefined))
{
    QJsonObject object{{QStringLiteral("status"), status}};
    // An undefined value leaves the key out altogether, whereas an empty string is inserted as
    // such. The "no address" and "empty address" rows depend on this difference.
    if (!ip.isUndefined())
        object.insert(QStringLiteral("ipAddress"), ip);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Reduces the recorded emissions to their first argument, so that a whole sequence can be compared
// at once.
QList<int> statuses(const QSignalSpy &spy)
{
    QList<int> out;
    for (const QList<QVariant> &args : spy)
        out << args.at(0).toInt();
    return out;
}

} // namespace

// Most tests follow one path: start the service, point a PinCode at it, attach a spy, call
// checkPinCode() and compare the full list of statuses. The tests that need a receiver listen on
// the fixed port 8121 of the loopback address, so nothing else on the machine may hold that port
// while they run. Each listener is local to its test, which frees the port for the next one.
class TestPinCode : public QObject
{
    Q_OBJECT

private slots:
    void request_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("body");
        QTest::newRow("digits") << "123456" << "tv_pin_code=123456";
        // In a form body a bare plus decodes to a space, so the plus has to go out as %2B and the
        // space as %20. An unescaped ampersand would end the value early.
        QTest::newRow("form delimiters, space and plus") << "1 2+3&x=4" << "tv_pin_code=1%202%2B3%26x%3D4";
        QTest::newRow("non-ASCII as UTF-8") << QStringLiteral("12é") << "tv_pin_code=12%C3%A9";
        QTest::newRow("empty") << "" << "tv_pin_code=";
    }
    // What the service receives: a form POST to /auth.php that decodes to the PIN.
    void request()
    {
        QFETCH(QString, pin);
        QFETCH(QString, body);
        PinService service;
        // With no answers configured, any PIN is unknown to the service. The request is still
        // recorded, which is what this test needs.
        QVERIFY(service.start(QJsonObject{}));
        PinCode check;
        // The path given with the address is replaced by the service's own.
        QUrl url = service.url();
        url.setPath(QStringLiteral("/elsewhere"));
        check.setServiceUrl(url);
        // Attached before the call, because the first status comes while checkPinCode() is still
        // running.
        QSignalSpy spy(&check, &PinCode::pincode_status);
        check.checkPinCode(pin);
        // No event loop has run since the call, so the 0 was emitted directly by it and not after
        // the network replied.
        QCOMPARE(statuses(spy), QList<int>{0});
        QCOMPARE(check.pin(), pin);
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 2, 5000);
        QCOMPARE(spy.at(1).at(0).toInt(), -1); // 404 for an unknown PIN

        // Checked before at(0), which must not be called on an empty list.
        QCOMPARE(service.requests().size(), 1);
        const QJsonObject got = service.requests().at(0);
        QCOMPARE(got.value("method").toString(), QStringLiteral("POST"));
        QCOMPARE(got.value("path").toString(), QStringLiteral("/auth.php"));
        QCOMPARE(got.value("content_type").toString(), QStringLiteral("application/x-www-form-urlencoded"));
        // The raw body checks the exact escaping; the decoded PIN below checks that the service
        // gets back what was typed.
        QCOMPARE(got.value("body").toString(), body);
        QCOMPARE(got.value("pin").toString(), pin);
    }

    void answers_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("listening"); // a receiver on 127.0.0.1:8121
        // 0 comes first, when the lookup begins. Then 1 means the receiver was reached, -2 that
        // the address was good but the connection failed, -3 that the answer held no usable
        // address or status, and -1 that the lookup itself failed.
        QTest::addColumn<QList<int>>("expected");
        // What receiverAddress() gives afterwards: filled once the answer is accepted, even if the
        // receiver then refuses, and empty for the -1 and -3 rows.
        QTest::addColumn<QString>("address");

        const QString ok = lookup("OK", "127.0.0.1");
        QTest::newRow("OK, receiver there") << answer(ok) << true << QList<int>{0, 1} << "127.0.0.1";
        // One pair of quotes inside the JSON string is removed before the address is used.
        QTest::newRow("OK, address in quotes")
            << answer(lookup("OK", "\"127.0.0.1\"")) << true << QList<int>{0, 1}
            << "127.0.0.1";
        QTest::newRow("OK, receiver refuses") << answer(ok) << false << QList<int>{0, -2} << "127.0.0.1";
        QTest::newRow("status in lower case")
            << answer(lookup("ok", "127.0.0.1")) << true << QList<int>{0, -3}
            << "";
        QTest::newRow("other status")
            << answer(lookup("NOTFOUND", "127.0.0.1")) << true
            << QList<int>{0, -3} << "";
        QTest::newRow("no address") << answer(lookup("OK")) << true << QList<int>{0, -3}
                                    << "";
        QTest::newRow("empty address") << answer(lookup("OK", "")) << true
                                       << QList<int>{0, -3} << "";
        QTest::newRow("only quotes") << answer(lookup("OK", "\"\"")) << true
                                     << QList<int>{0, -3} << "";
        // It would resolve to the loopback address, but names are not looked up: only a dotted
        // address will do.
        QTest::newRow("address is a host name")
            << answer(lookup("OK", "localhost")) << true << QList<int>{0, -3}
            << "";
        // Some system parsers read 127.1 as 127.0.0.1. Here all four parts are required.
        QTest::newRow("address is short form")
            << answer(lookup("OK", "127.1")) << true << QList<int>{0, -3} << "";
        // The number is 0x7F000001, the loopback address again, yet it is turned down.
        QTest::newRow("address is a number")
            << answer(lookup("OK", 2130706433)) << true << QList<int>{0, -3}
            << "";
        // The object inside is valid, but it has to be the top level of the answer.
        QTest::newRow("array") << answer("[" + lookup("OK", "127.0.0.1") + "]") << true
                               << QList<int>{0, -3} << "";
        QTest::newRow("not JSON") << answer(QStringLiteral("OK 127.0.0.1")) << true << QList<int>{0, -3} << "";
        QTest::newRow("empty body") << answer(QString()) << true << QList<int>{0, -3} << "";
        // The body would be accepted with a 200. The status code decides first, so the result is
        // -1 and not -3.
        QTest::newRow("server error") << answer(ok, 500) << true << QList<int>{0, -1} << "";
    }
    void answers()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(bool, listening);
        QFETCH(QList<int>, expected);
        QFETCH(QString, address);

        QTcpServer receiver;
        if (listening)
            QVERIFY(receiver.listen(QHostAddress::LocalHost, PinCode::kReceiverPort));
        PinService service;
        QVERIFY(service.start(QJsonObject{{QStringLiteral("4711"), reply}}));
        PinCode check;
        check.setServiceUrl(service.url());
        QSignalSpy spy(&check, &PinCode::pincode_status);
        check.checkPinCode(QStringLiteral("4711"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), expected.size(), 8000);
        QTest::qWait(100); // nothing further comes
        // The list is compared after a short extra wait, so a surplus status fails the test too.
        QCOMPARE(statuses(spy), expected);
        QCOMPARE(check.receiverAddress(), address);
        // A status of 1 must come with a real connection at the listener. In the failing rows with
        // a listener, none may arrive, which shows that a rejected answer does not lead to a
        // connection attempt. The row without a listener has nothing to check here.
        if (expected.last() == 1)
            QTRY_VERIFY_WITH_TIMEOUT(receiver.hasPendingConnections(), 2000);
        else if (listening)
            QVERIFY(!receiver.waitForNewConnection(100));
    }

    // A receiver whose port takes no more connections: the connect never
    // completes, and the test gives up 4000 ms after it began.
    void receiverNeverAccepts()
    {
        // A listener with a backlog of 0 queues one connection; later SYNs are dropped.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(listener >= 0);
        // Lets bind() succeed although closed connections from earlier tests may still linger on
        // this port.
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        // Port and address go into the structure in network byte order.
        at.sin_port = htons(PinCode::kReceiverPort);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0);
        QVERIFY(::listen(listener, 0) == 0);
        // The first socket takes the one place in the queue, the second proves that no place is
        // left. Both stay in scope until the test ends, so the queue is not freed while the check
        // runs.
        QTcpSocket fillers[2];
        for (QTcpSocket &filler : fillers)
            filler.connectToHost(QHostAddress::LocalHost, PinCode::kReceiverPort);
        QVERIFY(fillers[0].waitForConnected(2000));
        QVERIFY(!fillers[1].waitForConnected(500)); // the queue is full

        PinService service;
        QVERIFY(service.start(QJsonObject{{QStringLiteral("4711"), answer(lookup("OK", "127.0.0.1"))}}));
        PinCode check;
        check.setServiceUrl(service.url());
        QSignalSpy spy(&check, &PinCode::pincode_status);
        // Started before the lookup, so the measured time includes it. The time-out begins later,
        // so the lower bound holds in any case; the 3000 ms on top leave room for the lookup and a
        // slow machine.
        QElapsedTimer started;
        started.start();
        check.checkPinCode(QStringLiteral("4711"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 2, 15000);
        const qint64 took = started.elapsed();
        ::close(listener);
        QCOMPARE(statuses(spy), (QList<int>{0, -2}));
        QVERIFY2(took >= PinCode::kConnectTimeoutMs, qPrintable(QString::number(took)));
        QVERIFY2(took < PinCode::kConnectTimeoutMs + 3000, qPrintable(QString::number(took)));
    }

    void noServiceConfigured()
    {
        PinCode check;
        // A new PinCode has no address of its own. The lookup still reports 0 before it fails, as
        // it does with a service.
        QVERIFY(check.serviceUrl().isEmpty());
        QSignalSpy spy(&check, &PinCode::pincode_status);
        check.checkPinCode(QStringLiteral("4711"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 2, 5000);
        QCOMPARE(statuses(spy), (QList<int>{0, -1}));
    }

    // A service that never answers: aborted 6000 ms after the request went out.
    void noAnswerTimesOut()
    {
        PinService service;
        // The answer would be valid but comes after 20 s, far beyond the limit, so only the
        // time-out can end this lookup.
        QVERIFY(service.start(QJsonObject{
            {QStringLiteral("4711"), answer(lookup("OK", "127.0.0.1"), 200, 20000)}}));
        PinCode check;
        check.setServiceUrl(service.url());
        QSignalSpy spy(&check, &PinCode::pincode_status);
        QElapsedTimer sent;
        sent.start();
        check.checkPinCode(QStringLiteral("4711"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 2, 15000);
        const qint64 took = sent.elapsed();
        QCOMPARE(statuses(spy), (QList<int>{0, -1}));
        QVERIFY2(took >= PinCode::kLookupTimeoutMs, qPrintable(QString::number(took)));
        QVERIFY2(took < PinCode::kLookupTimeoutMs + 3000, qPrintable(QString::number(took)));
        // The service saw one request: the time-out does not lead to a second try.
        QCOMPARE(service.requests().size(), 1);
    }

    // A second lookup while the first is outstanding: the first reports -1,
    // the second runs to its end, and the first's time-out no longer counts.
    void secondLookupAbortsTheFirst()
    {
        QTcpServer receiver;
        QVERIFY(receiver.listen(QHostAddress::LocalHost, PinCode::kReceiverPort));
        const QString ok = lookup("OK", "127.0.0.1");
        PinService service;
        // The delays set the order of events. The first answer is too late to matter; the second,
        // at 5 s, stays within its own limit of 6 s.
        QVERIFY(service.start(QJsonObject{{QStringLiteral("1111"), answer(ok, 200, 20000)},
                                          {QStringLiteral("2222"), answer(ok, 200, 5000)}}));
        PinCode check;
        check.setServiceUrl(service.url());
        QSignalSpy spy(&check, &PinCode::pincode_status);
        QElapsedTimer started;
        started.start();
        check.checkPinCode(QStringLiteral("1111"));
        // Waits until the service has the first request, so that it is truly outstanding when the
        // second lookup starts.
        QTRY_COMPARE_WITH_TIMEOUT(service.requests().size(), 1, 5000);
        // Moves the second lookup so that the first's time-out falls inside it. In round numbers,
        // the first would time out at 6 s, the second is answered at 2 + 5 = 7 s, and its own
        // limit is reached at 8 s.
        QTest::qWait(2000);
        check.checkPinCode(QStringLiteral("2222"));
        // The new lookup's 0 comes before the old one's -1, and both are there when checkPinCode()
        // returns. Code that listens to the signal therefore sees a -1 that does not belong to the
        // latest PIN.
        QCOMPARE(statuses(spy), (QList<int>{0, 0, -1}));
        QCOMPARE(check.pin(), QStringLiteral("2222"));
        // The second answer comes 5 s after its request, past the first's 6000 ms.
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 4, 12000);
        // Proves that the moment of the first time-out has passed, so the test did cover a timer
        // left running.
        QVERIFY(started.elapsed() > PinCode::kLookupTimeoutMs);
        QCOMPARE(statuses(spy), (QList<int>{0, 0, -1, 1}));
        QCOMPARE(service.requests().size(), 2);
        QCOMPARE(service.requests().at(1).value("pin").toString(), QStringLiteral("2222"));
    }

    void hexToDotted_data()
    {
        QTest::addColumn<quint32>("value");
        QTest::addColumn<QByteArray>("text");
        // The highest byte comes first: 7F, 00, 00, 01 gives 127.0.0.1.
        QTest::newRow("loopback") << 0x7F000001u << QByteArray("127.0.0.1");
        // Values with fewer than eight hex digits must be read as if padded with zeros on the
        // left. A000001 is 0A.00.00.01, not A0.00.00.1.
        QTest::newRow("seven digits") << 0x0A000001u << QByteArray("10.0.0.1");
        // With two digits missing, the whole first byte is zero: 00.C0.A8.01.
        QTest::newRow("six digits") << 0x00C0A801u << QByteArray("0.192.168.1");
        QTest::newRow("zero") << 0u << QByteArray("0.0.0.0");
        QTest::newRow("all ones") << 0xFFFFFFFFu << QByteArray("255.255.255.255");
    }
    void hexToDotted()
    {
        QFETCH(quint32, value);
        QFETCH(QByteArray, text);
        QCOMPARE(QByteArray(hexToDottedAddress(value)), text);
    }

    void dottedToNumber_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<quint32>("value");
        QTest::newRow("loopback") << QByteArray("127.0.0.1") << true << 0x7F000001u;
        QTest::newRow("all ones") << QByteArray("255.255.255.255") << true << 0xFFFFFFFFu;
        QTest::newRow("zeros") << QByteArray("0.0.0.0") << true << 0u;
        // A part must fit in one byte; 256 is refused and not wrapped to 0.
        QTest::newRow("byte over 255") << QByteArray("256.0.0.1") << false << 0u;
        QTest::newRow("three parts") << QByteArray("10.0.1") << false << 0u;
        QTest::newRow("five parts") << QByteArray("1.2.3.4.5") << false << 0u;
        QTest::newRow("empty part") << QByteArray("1..3.4") << false << 0u;
        QTest::newRow("trailing text") << QByteArray("1.2.3.4x") << false << 0u;
        QTest::newRow("sign") << QByteArray("-1.2.3.4") << false << 0u;
        QTest::newRow("empty") << QByteArray("") << false << 0u;
    }
    void dottedToNumber()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        QFETCH(quint32, value);
        // A marker value: when the text is refused, the output must be left exactly as it was.
        quint32 got = 0xDEADBEEF;
        QCOMPARE(dottedAddressToNumber(text.constData(), &got), ok);
        QCOMPARE(got, ok ? value : 0xDEADBEEFu);
    }

    void base32ToNumber_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<quint64>("value");
        // The digits are 0 to 9 and then A to V, which stand for 10 to 31. Each one carries five
        // bits.
        QTest::newRow("one digit") << QByteArray("7") << true << quint64(7);
        QTest::newRow("A is ten") << QByteArray("A") << true << quint64(10);
        QTest::newRow("V is 31") << QByteArray("V") << true << quint64(31);
        QTest::newRow("most significant first") << QByteArray("10") << true << quint64(32);
        // 1 * 32 + 31 = 63. Leading zeros do not count towards the 64-bit limit, however many
        // there are.
        QTest::newRow("leading zeros") << QByteArray("0000000000000000000000000000001V") << true << quint64(63);
        // Thirteen digits can just fit: F fills four bits and the twelve Vs fill 60, which makes
        // 64.
        QTest::newRow("all 64 bits") << QByteArray("FVVVVVVVVVVVV") << true << ~quint64(0);
        // Also thirteen digits, but the leading V needs five bits, one too many. The overflow is
        // reported and not cut off.
        QTest::newRow("65 bits") << QByteArray("VVVVVVVVVVVVV") << false << quint64(0);
        QTest::newRow("W is beyond a digit") << QByteArray("W") << false << quint64(0);
        // A valid first digit does not help: one bad character fails the whole text.
        QTest::newRow("Z is beyond a digit") << QByteArray("1Z") << false << quint64(0);
        QTest::newRow("lower case") << QByteArray("a") << false << quint64(0);
        QTest::newRow("other character") << QByteArray("1-2") << false << quint64(0);
        QTest::newRow("empty") << QByteArray("") << false << quint64(0);
    }
    void base32ToNumber()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        QFETCH(quint64, value);
        quint64 got = 12345;
        // The leading :: is needed because this test has the same name and would hide the free
        // function.
        QCOMPARE(::base32ToNumber(text.constData(), &got), ok);
        QCOMPARE(got, ok ? value : quint64(12345));
    }

    void numberToText_data()
    {
        QTest::addColumn<quint64>("value");
        QTest::addColumn<QByteArray>("base16");
        QTest::addColumn<QByteArray>("base32");
        // Both texts have a fixed width, 16 and 32 characters, filled with zeros on the left.
        // Thirteen base 32 digits hold any 64-bit value, so at least 19 zeros lead the longer one.
        QTest::newRow("zero") << quint64(0) << QByteArray(16, '0') << QByteArray(32, '0');
        QTest::newRow("31") << quint64(31) << QByteArray("000000000000001F") << QByteArray(31, '0') + "V";
        // In groups of five bits from the right, 0x7F000001 is 1, 31, 16, 0, 0, 0, 1, hence
        // 1VG0001.
        QTest::newRow("loopback as number") << quint64(0x7F000001) << QByteArray("000000007F000001")
                                            << QByteArray(25, '0') + "1VG0001";
        QTest::newRow("all ones") << ~quint64(0) << QByteArray("FFFFFFFFFFFFFFFF")
                                  << QByteArray(19, '0') + "FVVVVVVVVVVVV";
    }
    // The full width with its terminator, and back again.
    void numberToText()
    {
        QFETCH(quint64, value);
        QFETCH(QByteArray, base16);
        QFETCH(QByteArray, base32);
        QCOMPARE(QByteArray(numberToBase16(value)), base16);
        const char *text = numberToBase32(value);
        // A length of exactly 32 shows that the terminator directly follows the last digit.
        QCOMPARE(std::strlen(text), size_t(32));
        QCOMPARE(QByteArray(text), base32);
        quint64 back = 0;
        // The padded text is valid input for the reverse conversion, so a value survives the round
        // trip, all 64 bits included.
        QVERIFY(::base32ToNumber(text, &back));
        QCOMPARE(back, value);
    }
};

// The lookups, time-outs and QProcess output depend on Qt's event handling, so the tests need the
// QCoreApplication this creates; no GUI is involved.
QTEST_GUILESS_MAIN(TestPinCode)
#include "tst_pincode.moc"
