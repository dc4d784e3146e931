// Connecting to a receiver by the PIN it shows instead of through discovery:
// the PIN goes to a lookup service over HTTP, the answer names the receiver's
// address, and a TCP connection to its port 8121 proves the receiver is there.
// Every stage is reported through pincode_status:
//    0  a request has been sent
//   -1  the HTTP request failed or took longer than 6000 ms
//   -3  the answer was no JSON object, its "status" was not "OK", or its
//       "ipAddress" was not an IPv4 address
//   -2  the receiver's port 8121 accepted no connection within 4000 ms
//    1  the receiver is reachable at the address from the answer
// Everything runs on the object's own thread; nothing here blocks it.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class QTcpSocket;
class QTimer;

class PinCode : public QObject
{
    Q_OBJECT
public:
    static constexpr int kLookupTimeoutMs = 6000;
    static constexpr int kConnectTimeoutMs = 4000;
    static constexpr quint16 kReceiverPort = 8121;

    explicit PinCode(QObject *parent = nullptr);
    ~PinCode() override;

    // The lookup service (scheme, host and port); requests go to its path
    // "/auth.php". There is no default: without one every lookup fails (-1).
    void setServiceUrl(const QUrl &service);
    QUrl serviceUrl() const { return m_serviceUrl; }

    // Starts a lookup; one still outstanding is aborted first (and reports -1).
    void checkPinCode(const QString &pin);

    QString pin() const { return m_pin; }
    // The receiver address taken from the latest accepted answer.
    QString receiverAddress() const { return m_receiverAddress; }

    // The first IPv4 address of the first interface that is up, running and
    // not loop-back; empty when there is none.
    static QString localIPv4Address();

signals:
    void pincode_status(int status);

public slots:
    // The reachability test of the receiver address (port 8121).
    void doWork();
    void checkFinish(QNetworkReply *reply);
    // The lookup took too long.
    void AbortPost();

private:
    void finishTest(int status);

    QTcpSocket *m_testSocket = nullptr;
    QTimer *m_testTimer = nullptr;
    QString m_pin;
    QString m_receiverAddress;
    QNetworkAccessManager *m_manager = nullptr;
    bool m_posting = false;
    QNetworkReply *m_reply = nullptr;
    QTimer *m_timer = nullptr;
    QUrl m_serviceUrl;
};

// Conversions between the address and number forms a PIN can be made from.
// The text results live in buffers of this module that the next call of the
// same function overwrites. The readers refuse (return false) what is not in
// their form, leaving the value alone.

// 0x7F000001 -> "127.0.0.1": the eight hexadecimal digits in pairs, each a decimal byte.
const char *hexToDottedAddress(quint32 value);
// Each character a 5-bit digit, "0"-"9" then "A"-"V", most significant first.
// Refused: an empty text, any other character, more than 64 bits.
bool base32ToNumber(const char *text, quint64 *value);
// "a.b.c.d" (each 0..255) -> a * 2^24 + b * 2^16 + c * 2^8 + d.
bool dottedAddressToNumber(const char *text, quint32 *value);
// 16 digits "0"-"9", "A"-"F", zero-padded.
const char *numberToBase16(quint64 value);
// 32 digits "0"-"9", "A"-"V", zero-padded.
const char *numberToBase32(quint64 value);
