#include "web/qtserver/httpresponsewriter.h"

#include <QFileDevice>
#include <QIODevice>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {
// Above this many unsent bytes the writer waits for the peer before adding more.
const qint64 kOutgoingHighWater = 16384;
} // namespace

HttpResponseWriter::HttpResponseWriter(QTcpSocket *socket) : socket(socket) {}

HttpResponseWriter::~HttpResponseWriter() = default;

void HttpResponseWriter::setHeader(const QByteArray &name, const QByteArray &value)
{
    headers.insert(name, value);
}

void HttpResponseWriter::setHeader(const QByteArray &name, int value)
{
    headers.insert(name, QByteArray::number(value));
}

void HttpResponseWriter::setStatus(int code, const QByteArray &description)
{
    statusCode = code;
    statusText = description;
}

void HttpResponseWriter::setCookie(const HttpCookie &cookie)
{
    if (!cookie.name().isEmpty())
        cookies.insert(cookie.name(), cookie);
}

void HttpResponseWriter::beginBody(bool lastPart, qint64 size)
{
    if (sentHeaders)
        return;
    if (lastPart) {
        headers.insert("Content-Length", QByteArray::number(size));
    } else if (headers.value("Connection").toLower() != "close") {
        headers.insert("Transfer-Encoding", "chunked");
        chunkedMode = true;
    }
    writeHead();
}

void HttpResponseWriter::write(const QByteArray &data, bool lastPart)
{
    if (lastPartWritten)
        return; // the response is over; anything more would corrupt the next one
    // Parts handed over earlier go first, whoever writes next.
    drainPending();
    beginBody(lastPart, data.size());
    if (!data.isEmpty()) {
        if (chunkedMode) {
            QByteArray chunk;
            chunk.reserve(data.size() + 16);
            chunk.append(QByteArray::number(data.size(), 16)).append("\r\n").append(data).append("\r\n");
            sendBytes(chunk);
        } else {
            sendBytes(data);
        }
    }
    if (lastPart) {
        if (chunkedMode)
            sendBytes("0\r\n\r\n");
        socket->flush();
        lastPartWritten = true;
    }
}

void HttpResponseWriter::redirect(const QByteArray &url)
{
    setStatus(303, "See Other");
    setHeader("Location", url);
    write("Redirect", true);
}

bool HttpResponseWriter::isConnected() const
{
    return socket->isOpen();
}

void HttpResponseWriter::writeHead()
{
    QByteArray head;
    head.reserve(256);
    head.append("HTTP/1.1 ").append(QByteArray::number(statusCode)).append(' ').append(statusText).append("\r\n");
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        head.append(it.key()).append(": ").append(it.value()).append("\r\n");
    for (auto it = cookies.constBegin(); it != cookies.constEnd(); ++it)
        head.append("Set-Cookie: ").append(it->toSetCookieText()).append("\r\n");
    head.append("\r\n");
    sendBytes(head);
    sentHeaders = true;
}

void HttpResponseWriter::writeFrom(std::unique_ptr<QIODevice> source, qint64 partSize)
{
    if (lastPartWritten || !source)
        return;
    drainPending();
    pendingSource = std::move(source);
    pendingPartSize = qMax<qint64>(1, partSize);
    pendingOffset = pendingSource->pos();
    // A plain file can go from the file to the connection without a copy here.
    auto *file = qobject_cast<QFileDevice *>(pendingSource.get());
    pendingFile = file && !file->isSequential() && socket->socketDescriptor() >= 0 ? file->handle() : -1;
}

namespace {

// Hands as much of data to the kernel as it takes now: the count, or -1 when
// the connection failed.
qint64 sendNow(int fd, const char *data, qint64 size, bool more)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd, data + done, size_t(size - done),
                                 MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (n > 0)
            done += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            return -1;
    }
    return done;
}

} // namespace

bool HttpResponseWriter::sendPending()
{
    // The socket's own signals can call back in while a part goes out; the
    // outer call carries on.
    if (insidePending)
        return false;
    insidePending = true;
    const bool finished = sendPendingParts();
    insidePending = false;
    return finished;
}

void HttpResponseWriter::dropPending()
{
    pendingSource.reset();
    pendingFile = -1;
}

void HttpResponseWriter::failPending()
{
    sendFailed = true;
    socket->abort();
    dropPending();
}

bool HttpResponseWriter::sendPendingParts()
{
    while (pendingSource) {
        if (sendFailed || !socket->isOpen()) {
            dropPending();
            break;
        }
        // The first part goes with the head through the socket's queue, so a
        // small file still leaves in one piece.
        if (pendingFile >= 0 && sentHeaders) {
            const PartResult result = sendFilePart();
            if (result == PartResult::queued)
                return false;
            continue;
        }
        if (socket->bytesToWrite() >= kQueuedLimit)
            return false; // the socket's bytesWritten brings the caller back
        QIODevice &source = *pendingSource;
        if (source.atEnd()) {
            dropPending();
            break;
        }
        // The part is read straight into its place behind the chunk's size
        // line, so that the socket can keep the very same bytes queued.
        const QByteArray fullSizeLine = QByteArray::number(pendingPartSize, 16) + "\r\n";
        const qint64 room = chunkedMode || !sentHeaders ? fullSizeLine.size() : 0;
        QByteArray part(int(room + pendingPartSize + 2), Qt::Uninitialized);
        const qint64 got = source.read(part.data() + room, pendingPartSize);
        if (got <= 0) {
            dropPending(); // the end, or a read error: the body ends here
            break;
        }
        pendingOffset += got;
        beginBody(false, 0);
        if (!chunkedMode) {
            part.remove(0, int(room));
            part.truncate(int(got));
        } else if (got == pendingPartSize) {
            std::memcpy(part.data(), fullSizeLine.constData(), size_t(room));
            std::memcpy(part.data() + room + got, "\r\n", 2);
        } else {
            // A short part (the last one) has a shorter size line.
            QByteArray chunk = QByteArray::number(got, 16) + "\r\n";
            chunk.append(part.constData() + room, int(got)).append("\r\n");
            part = chunk;
        }
        if (!sendBytes(part, false))
            dropPending();
    }
    return true;
}

// One part of a file straight from the file to the connection (sendfile), so
// that its bytes are not copied through this process. What the kernel does
// not take at once is read and queued in the socket, whose bytesWritten then
// brings the caller back; the socket's queue always goes out first.
HttpResponseWriter::PartResult HttpResponseWriter::sendFilePart()
{
    struct stat info = {};
    if (::fstat(pendingFile, &info) != 0) {
        pendingFile = -1; // read it the ordinary way
        if (!pendingSource->seek(pendingOffset))
            return failPending(), PartResult::failed;
        return PartResult::sent;
    }
    const qint64 size = qMin<qint64>(pendingPartSize, qint64(info.st_size) - pendingOffset);
    if (size <= 0) {
        dropPending();
        return PartResult::sent;
    }
    if (socket->bytesToWrite() > 0) {
        // What the socket holds goes first.
        socket->flush();
        if (!socket->isOpen())
            return failPending(), PartResult::failed;
        if (socket->bytesToWrite() > 0)
            return PartResult::queued;
    }

    const int connection = int(socket->socketDescriptor());
    const QByteArray sizeLine = chunkedMode ? QByteArray::number(size, 16) + "\r\n" : QByteArray();
    static const char kLineEnd[] = "\r\n";
    const qint64 lineEndSize = chunkedMode ? 2 : 0;

    qint64 headSent = sendNow(connection, sizeLine.constData(), sizeLine.size(), true);
    qint64 bodySent = 0;
    qint64 tailSent = 0;
    bool useReads = false;
    if (headSent == sizeLine.size()) {
        off_t offset = off_t(pendingOffset);
        while (bodySent < size) {
            const ssize_t n = ::sendfile(connection, pendingFile, &offset, size_t(size - bodySent));
            if (n > 0) {
                bodySent += n;
            } else if (n == 0) {
                break; // the file got shorter: caught below when the rest is read
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else if (errno == EINVAL || errno == ENOSYS) {
                useReads = true; // a file the kernel cannot send this way
                break;
            } else {
                headSent = -1;
                break;
            }
        }
        if (headSent >= 0 && bodySent == size)
            tailSent = sendNow(connection, kLineEnd, lineEndSize, true);
    }
    if (headSent < 0 || tailSent < 0)
        return failPending(), PartResult::failed;

    QByteArray rest = sizeLine.mid(int(headSent));
    if (bodySent < size) {
        const qint64 missing = size - bodySent;
        QIODevice &source = *pendingSource;
        if (!source.seek(pendingOffset + bodySent))
            return failPending(), PartResult::failed;
        const QByteArray bytes = source.read(missing);
        if (bytes.size() != missing) // the size line promised more than is there
            return failPending(), PartResult::failed;
        rest.append(bytes);
    }
    rest.append(kLineEnd + tailSent, int(lineEndSize - tailSent));
    pendingOffset += size;
    if (useReads) {
        pendingFile = -1;
        pendingSource->seek(pendingOffset);
    }
    if (rest.isEmpty())
        return PartResult::sent;
    if (!sendBytes(rest, false))
        return dropPending(), PartResult::failed;
    return PartResult::queued;
}

// Sends what was handed over to writeFrom, waiting on the socket when it is
// full, for a writer whose owner does not drive it from the socket's signals.
void HttpResponseWriter::drainPending()
{
    while (pendingSource) {
        if (!sendPending() && !socket->waitForBytesWritten(kDrainTimeoutMs))
            failPending();
    }
}

bool HttpResponseWriter::sendBytes(const QByteArray &data, bool mayWait)
{
    if (sendFailed)
        return false;
    if (!mayWait && socket->isOpen()) {
        // The whole array, so that the socket keeps it rather than a copy.
        if (socket->write(data) == data.size())
            return true;
        sendFailed = true;
        socket->abort();
        return false;
    }
    qint64 done = 0;
    while (socket->isOpen() && done < data.size()) {
        if (socket->bytesToWrite() > kOutgoingHighWater && !socket->waitForBytesWritten(kDrainTimeoutMs)) {
            sendFailed = true;
            break;
        }
        const qint64 accepted = socket->write(data.constData() + done, data.size() - done);
        if (accepted < 0) {
            sendFailed = true;
            break;
        }
        done += accepted;
    }
    if (sendFailed) {
        // The peer would read a cut response as whole, or as the start of the next one.
        socket->abort();
        return false;
    }
    return true;
}
