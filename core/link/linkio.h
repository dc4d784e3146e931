// Small socket helpers shared by the text protocols on the receiver's ports:
// requests are one write plus a flush, an answer is whatever one wait brought.
#pragma once

#include <QByteArray>
#include <QString>

class QTcpSocket;

namespace linkio {

// Writes the whole request and pushes it onto the wire; false when the socket refused it.
bool sendRequest(QTcpSocket *socket, const QByteArray &request);

// Waits once (up to timeoutMs) for data and returns everything that has arrived by then;
// empty when nothing came in time.
QByteArray waitForAnswer(QTcpSocket *socket, int timeoutMs);

// The bytes before the first zero byte (the receivers pad some answers with zeros).
QByteArray untilZero(const QByteArray &bytes);

// Decodes an answer as UTF-8 up to its first zero byte.
QString decodeAnswer(const QByteArray &bytes);

} // namespace linkio
