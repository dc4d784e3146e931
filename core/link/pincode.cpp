#include "core/link/pincode.h"
#include "logging/logger.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

const QString kServicePath = QStringLiteral("/auth.php");

// Only a dotted quad is a receiver address; names and other forms could send
// the test (and whatever the caller does next) anywhere.
bool isIPv4Literal(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    QHostAddress address;
    return form.match(text).hasMatch() && address.setAddress(text) &&
           address.protocol() == QAbstractSocket::IPv4Protocol;
}

} // namespace

PinCode::PinCode(QObject *parent) : QObject(parent)
{
    const QString local = localIPv4Address();
    QLOG_DEBUG() << "local IPv4 address:" << local;

    // The manager and both timers are ours and stay on this object's thread.
    m_manager = new QNetworkAccessManager(this);
    connect(m_manager, &QNetworkAccessManager::finished, this, &PinCode::checkFinish);
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the time-outs are promised in whole.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &PinCode::AbortPost);
    m_testTimer = new QTimer(this);
    m_testTimer->setSingleShot(true);
    m_testTimer->setTimerType(Qt::PreciseTimer);
    connect(m_testTimer, &QTimer::timeout, this, [this] { finishTest(-2); });
}

PinCode::~PinCode()
{
    // Nothing is reported from here on: a reply aborted below must not reach checkFinish.
    disconnect(m_manager, nullptr, this, nullptr);
    if (m_reply)
        m_reply->abort();
    if (m_testSocket)
        m_testSocket->abort();
}

void PinCode::setServiceUrl(const QUrl &service)
{
    m_serviceUrl = service;
}

QString PinCode::localIPv4Address()
{
    const auto wanted = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        if ((interface.flags() & wanted) != wanted || (interface.flags() & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            qDebug() << "V4 IP Address:" << entry.ip().toString();
            return entry.ip().toString();
        }
    }
    return QString();
}

void PinCode::checkPinCode(const QString &pin)
{
    emit pincode_status(0);
    m_pin = pin;

    QUrl url = m_serviceUrl;
    if (url.isValid() && !url.isEmpty())
        url.setPath(kServicePath);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    // Every byte outside the unreserved set is escaped, "+" and "&" included, so
    // that the service reads back exactly the PIN that was typed.
    const QByteArray body = "tv_pin_code=" + QUrl::toPercentEncoding(pin);

    // Aborting delivers the old reply to checkFinish at once, which reports it (-1).
    if (m_posting && m_reply)
        m_reply->abort();

    m_reply = m_manager->post(request, body);
    m_posting = true;
    m_timer->start(kLookupTimeoutMs);
    QLOG_DEBUG() << "start check pin code";
}

void PinCode::AbortPost()
{
    QLOG_DEBUG() << "time out!";
    if (m_posting && m_reply)
        m_reply->abort();
    m_timer->stop();
}

void PinCode::checkFinish(QNetworkReply *reply)
{
    reply->deleteLater();
    // A reply that is no longer the current one was aborted for a newer
    // lookup: it reports its failure and leaves the newer one's timer alone.
    const bool current = reply == m_reply;
    if (current) {
        m_timer->stop();
        m_posting = false;
        m_reply = nullptr;
    }
    if (!current || reply->error() != QNetworkReply::NoError) {
        qDebug() << "pin code lookup failed:" << reply->errorString();
        emit pincode_status(-1);
        return;
    }
    const QByteArray body = reply->readAll();
    qDebug() << body;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject answer = document.object();
    QString address = answer.value(QStringLiteral("ipAddress")).toString();
    address.remove(QLatin1Char('"'));
    if (!document.isObject() || answer.value(QStringLiteral("status")).toString() != QLatin1String("OK") ||
        address.isEmpty() || !isIPv4Literal(address)) {
        emit pincode_status(-3);
        return;
    }
    qDebug() << "ip is :::::" << address;
    m_receiverAddress = address;
    doWork();
}

void PinCode::doWork()
{
    qDebug() << "start check...";
    qDebug() << m_receiverAddress;
    // A test still running belongs to an older answer: it ends unreported.
    if (m_testSocket) {
        m_testSocket->abort();
        m_testSocket->deleteLater();
        m_testSocket = nullptr;
    }
    QHostAddress address;
    if (!isIPv4Literal(m_receiverAddress) || !address.setAddress(m_receiverAddress)) {
        emit pincode_status(-2);
        return;
    }
    m_testSocket = new QTcpSocket(this);
    QTcpSocket *socket = m_testSocket;
    connect(socket, &QTcpSocket::connected, this, [this, socket] {
        if (socket == m_testSocket)
            finishTest(1);
    });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] {
        if (socket == m_testSocket)
            finishTest(-2);
    });
    m_testTimer->start(kConnectTimeoutMs);
    socket->connectToHost(address, kReceiverPort, QIODevice::ReadWrite);
}

void PinCode::finishTest(int status)
{
    m_testTimer->stop();
    if (!m_testSocket)
        return;
    if (status == 1)
        qDebug() << "start send pincode...";
    m_testSocket->abort();
    m_testSocket->deleteLater();
    m_testSocket = nullptr;
    emit pincode_status(status);
}

// --- conversions ---------------------------------------------------------------

namespace {
// Each result with room for its terminator: 32 base-32 digits need 33 bytes.
char g_dotted[32];
char g_base16[32];
char g_base32[33];

const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
} // namespace

const char *hexToDottedAddress(quint32 value)
{
    // All eight digits, so that a small first byte still gives four parts.
    std::snprintf(g_dotted, sizeof g_dotted, "%u.%u.%u.%u", (value >> 24) & 0xFF, (value >> 16) & 0xFF,
                  (value >> 8) & 0xFF, value & 0xFF);
    return g_dotted;
}

bool base32ToNumber(const char *text, quint64 *value)
{
    if (!text || !*text)
        return false;
    quint64 result = 0;
    for (const char *p = text; *p; ++p) {
        int digit = -1;
        if (*p >= '0' && *p <= '9')
            digit = *p - '0';
        else if (*p >= 'A' && *p <= 'V')
            digit = *p - 'A' + 10;
        // "W" to "Z" would be 32 to 35: more than a 5-bit digit holds.
        if (digit < 0)
            return false;
        if (result >> 59)
            return false; // the next shift would push bits out of 64
        result = (result << 5) | quint64(digit);
    }
    *value = result;
    return true;
}

bool dottedAddressToNumber(const char *text, quint32 *value)
{
    if (!text)
        return false;
    quint32 result = 0;
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.')
                return false;
            ++p;
        }
        int digits = 0;
        unsigned number = 0;
        while (*p >= '0' && *p <= '9') {
            number = number * 10 + unsigned(*p - '0');
            if (++digits > 3)
                return false;
            ++p;
        }
        if (digits == 0 || number > 255)
            return false;
        result = (result << 8) | number;
    }
    if (*p)
        return false;
    *value = result;
    return true;
}

const char *numberToBase16(quint64 value)
{
    for (int i = 15; i >= 0; --i, value >>= 4)
        g_base16[i] = kDigits[value & 0xF];
    g_base16[16] = '\0';
    return g_base16;
}

const char *numberToBase32(quint64 value)
{
    for (int i = 31; i >= 0; --i, value >>= 5)
        g_base32[i] = kDigits[value & 0x1F];
    g_base32[32] = '\0';
    return g_base32;
}
