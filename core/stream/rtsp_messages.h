// The wire texts of the stream control on TCP 51040: request headers, the binary
// property-list bodies of SETUP and TEARDOWN, and the audio port of a reply.
#pragma once

#include <QByteArray>
#include <QString>

namespace rtsp {

enum class Verb { Setup, Options, Teardown };

// "SETUP rtsp://<address> RTSP/1.0\r\nCSeq: ...\r\nUser-Agent: ...\r\nContent-Length: ...\r\n\r\n"
QByteArray requestHeader(Verb verb, const QString &address, int cseq, int contentLength);

// The video body (SETUP and TEARDOWN): type 110 with the sender's name, address and MAC.
QByteArray videoBody(const QString &name, const QString &ip, const QString &mac, bool window8up);

// The audio body (SETUP): type 96, audioFormat 2^24.
QByteArray audioBody();

// Replies whose body is larger than this are ignored.
constexpr int MaxReplyBody = 4096;

// "dataPort" of the first stream in an audio SETUP reply; 0 when missing, out of
// 1..65535, unparsable, or the body is larger than MaxReplyBody.
int dataPortFromReply(const QByteArray &body);

} // namespace rtsp
