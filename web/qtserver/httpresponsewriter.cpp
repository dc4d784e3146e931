// How the writer sends a body it was handed as a source, and what holds at
// every return from it:
// - The head leaves with the first bytes after it (unsentHead), so a small
//   answer is one segment.
// - A plain file's body stands where m_cursor says: every way its bytes go
//   (read into the socket's queue, sendfile, the pipe) moves that one record,
//   so any way can carry on where another stopped.
// - Bytes leave in the order they were made: sendfile and the pipe hand bytes
//   to the kernel only while the socket's queue is empty, and what the pipe
//   holds goes before anything else.
// - Each way that fails falls back in one place: a pipe that cannot be made,
//   filled or emptied gives back its bytes and is not used again (the parts go
//   by sendfile); a file sendfile cannot send is read; the socket's queue is
//   the last way, and a failure there ends the connection.
// - A file that ends before its size (or cannot be read) is never passed off
//   as whole: the connection is reset, with no last chunk after it.
#include "web/qtserver/httpresponsewriter.h"

#include <QFileDevice>
#include <QIODevice>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {
// Above this many unsent bytes the writer waits for the peer before adding more.
const qint64 kOutgoingHighWater = 16384;
} // namespace

HttpResponseWriter::HttpResponseWriter(QTcpSocket *socket, FileMappings *mappings)
    : socket(socket), m_calls(platform::fileSend()), m_mappings(mappings ? *mappings : FileMappings::shared())
{
}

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
        lastPartWritten = true;
    }
    if (!unsentHead.isEmpty())
        sendBytes(QByteArray()); // a head without a body yet goes now, as a socket's queue would send it
    if (lastPart)
        socket->flush();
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
    // It leaves with the first bytes of the body, in one segment with them.
    unsentHead = head;
    sentHeaders = true;
}

void HttpResponseWriter::writeFrom(std::unique_ptr<QIODevice> source, qint64 partSize)
{
    if (lastPartWritten || !source)
        return;
    drainPending();
    pendingSource = std::move(source);
    pendingPartSize = qMax<qint64>(1, partSize);
    // A plain file can go from the file to the connection without a copy here;
    // the size it has now is what the answer owes.
    auto *file = qobject_cast<QFileDevice *>(pendingSource.get());
    platform::FileSend::FileInfo info;
    if (file && !file->isSequential() && socket->socketDescriptor() >= 0 && m_calls.fileInfo(file->handle(), &info)
        && info.regular) {
        m_file = file->handle();
        m_cursor = FileCursor();
        m_cursor.offset = pendingSource->pos();
        m_cursor.end = qint64(info.size);
        m_cursor.partSize = pendingPartSize;
    }
}

namespace {

// Hands as much of head and then data to the kernel as it takes now, in one
// call: the count, or -1 when the connection failed. With more, the kernel
// holds a short segment back for the bytes that follow at once.
qint64 sendBoth(int fd, const QByteArray &head, const QByteArray &data, bool more)
{
    const qint64 total = qint64(head.size()) + data.size();
    qint64 done = 0;
    while (done < total) {
        iovec parts[2];
        int count = 0;
        if (done < head.size()) {
            parts[count].iov_base = const_cast<char *>(head.constData() + done);
            parts[count++].iov_len = size_t(head.size() - done);
        }
        const qint64 dataDone = qMax<qint64>(0, done - head.size());
        if (dataDone < data.size()) {
            parts[count].iov_base = const_cast<char *>(data.constData() + dataDone);
            parts[count++].iov_len = size_t(data.size() - dataDone);
        }
        msghdr message = {};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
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

// Hands as much of data to the kernel as it takes now: the count, or -1 when
// the connection failed.
qint64 sendNow(int fd, const char *data, qint64 size, bool more)
{
    return sendBoth(fd, QByteArray(), QByteArray::fromRawData(data, int(size)), more);
}

// Holds a connection's short segments back while it lives.
class Cork
{
public:
    explicit Cork(int fd) : fd(fd) { set(1); }
    ~Cork() { set(0); }
    Cork(const Cork &) = delete;
    Cork &operator=(const Cork &) = delete;

private:
    void set(int on) { ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    const int fd;
};

} // namespace

bool HttpResponseWriter::sendPending()
{
    // The socket's own signals can call back in while a part goes out; the
    // outer call carries on.
    if (insidePending)
        return false;
    insidePending = true;
    if (writable)
        writable->setEnabled(false); // sending now; armed again if the kernel is full
    const bool finished = sendPendingParts();
    insidePending = false;
    return finished;
}

void HttpResponseWriter::dropPending()
{
    pendingSource.reset();
    m_file = -1;
    m_cursor = FileCursor();
    m_sendFileOff = false;
    if (m_pipe)
        m_pipe->endFile();
    if (writable)
        writable->setEnabled(false);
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
        PartResult result;
        if (m_file < 0)
            result = sendDevicePart();
        else if (!sentHeaders || m_sendFileOff)
            result = readFilePart(); // the first part goes with the head, so a small file leaves in one piece
        else
            result = sendFilePart();
        if (result == PartResult::queued)
            return false;
    }
    return true;
}

// A part of a source that is no plain file, read as it comes: its end shows
// as a read of nothing, and a read error ends the body there.
HttpResponseWriter::PartResult HttpResponseWriter::sendDevicePart()
{
    if (socket->bytesToWrite() >= kQueuedLimit)
        return PartResult::queued; // the socket's bytesWritten brings the caller back
    QByteArray data(int(pendingPartSize), Qt::Uninitialized);
    const qint64 got = pendingSource->atEnd() ? 0 : pendingSource->read(data.data(), pendingPartSize);
    if (got <= 0) {
        dropPending();
        return PartResult::sent;
    }
    data.truncate(int(got));
    beginBody(false, 0);
    if (chunkedMode)
        data = QByteArray::number(got, 16) + "\r\n" + data + "\r\n";
    if (!sendBytes(data, false)) {
        dropPending();
        return PartResult::failed;
    }
    return PartResult::sent;
}

// The body is whole: the last part's line end goes (the connection handler
// sends the last chunk), and the file is done with.
HttpResponseWriter::PartResult HttpResponseWriter::finishFile()
{
    const QByteArray tail = m_cursor.closing();
    dropPending();
    if (!tail.isEmpty() && !sendBytes(tail, false))
        return PartResult::failed;
    return PartResult::sent;
}

// The file ended before its size, or could not be read: the answer cannot be
// whole. A peer must not take what it got for all of it, so the connection is
// reset, with neither the last chunk nor an orderly end (which is all an
// unframed body would show).
HttpResponseWriter::PartResult HttpResponseWriter::cutShort()
{
    const int connection = int(socket->socketDescriptor());
    if (connection >= 0) {
        const linger reset = {1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    failPending();
    return PartResult::failed;
}

// The rest of the file's current part (or the next part), read here and sent
// through the socket's queue: the first part, and every part of a file that
// sendfile cannot send.
HttpResponseWriter::PartResult HttpResponseWriter::readFilePart()
{
    if (socket->bytesToWrite() >= kQueuedLimit)
        return PartResult::queued; // the socket's bytesWritten brings the caller back
    if (m_cursor.atEnd())
        return finishFile(); // before the head is made: an empty file gets a Content-Length of 0
    beginBody(false, 0);
    m_cursor.framed = chunkedMode;
    if (m_cursor.atPartStart())
        m_cursor.beginPart();
    // The part is read straight into its place behind its framing, so that
    // the socket can keep the very same bytes queued.
    const qint64 want = m_cursor.partLeft;
    QByteArray part = m_cursor.framing;
    const int at = part.size();
    part.resize(at + int(want) + 2);
    const qint64 got = m_calls.readAt(m_file, part.data() + at, size_t(want), m_cursor.offset);
    if (got != want)
        return cutShort();
    m_cursor.tookFraming(at);
    m_cursor.tookData(got);
    part.resize(at + int(got));
    part.append(m_cursor.closing());
    // The last chunk follows at once (the connection handler ends the
    // response when this returns): a small file and it leave in one segment.
    const bool last = m_cursor.atEnd();
    if (!sendBytes(part, false, last && chunkedMode) || last)
        dropPending();
    return sendFailed ? PartResult::failed : PartResult::sent;
}

FilePipe &HttpResponseWriter::pipe()
{
    if (!m_pipe)
        m_pipe.reset(new FilePipe(m_mappings, m_calls));
    return *m_pipe;
}

// Sends the file's parts after the first straight from the file to the
// connection, so that its bytes are not copied through this process, for as
// long as the kernel takes them: whole parts through the pipe, the rest by
// sendfile. When it takes no more, the part stays where it stopped and the
// connection's own write notifier brings the caller back once there is room:
// nothing is read into the socket's queue meanwhile, so the socket keeps out
// of the way. Whatever that queue still holds goes out first.
HttpResponseWriter::PartResult HttpResponseWriter::sendFilePart()
{
    if (socket->bytesToWrite() > 0) {
        socket->flush();
        if (!socket->isOpen())
            return failPending(), PartResult::failed;
        if (socket->bytesToWrite() > 0)
            return PartResult::queued; // the socket's bytesWritten brings the caller back
    }
    m_cursor.framed = chunkedMode;

    const int connection = int(socket->socketDescriptor());
    // Corked while the parts go out, the kernel makes full segments of the
    // parts and the framing between them, rather than a full one and a tiny
    // one for every part; uncorked when this stops, so nothing is held back.
    Cork cork(connection);
    for (;;) {
        if (m_pipe && m_pipe->held() > 0) {
            switch (m_pipe->drain(connection)) {
            case FilePipe::Drained::all:
                break;
            case FilePipe::Drained::full:
                return waitUntilWritable(), PartResult::queued;
            case FilePipe::Drained::gaveBack:
                // Its bytes go first, through the socket's queue; the parts
                // after them by sendfile, from the cursor.
                if (!sendBytes(m_pipe->takeGivenBack(), false))
                    return dropPending(), PartResult::failed;
                return PartResult::sent;
            case FilePipe::Drained::lost:
                return cutShort();
            }
        }
        if (m_cursor.atEnd())
            return finishFile();
        if (m_cursor.atPartStart()) {
            if (pipe().fill(m_file, m_cursor) > 0)
                continue;
            m_cursor.beginPart();
        }
        if (!m_cursor.framing.isEmpty()) {
            const qint64 n = sendNow(connection, m_cursor.framing.constData(), m_cursor.framing.size(), true);
            if (n < 0)
                return failPending(), PartResult::failed;
            m_cursor.tookFraming(n);
            if (!m_cursor.framing.isEmpty())
                return waitUntilWritable(), PartResult::queued;
        }
        size_t moved = 0;
        switch (m_calls.sendFile(connection, m_file, m_cursor.offset, size_t(m_cursor.partLeft), &moved)) {
        case platform::FileSend::Result::ok:
            if (moved == 0)
                return cutShort(); // the file got shorter than it was
            m_cursor.tookData(qint64(moved));
            break;
        case platform::FileSend::Result::full:
            return waitUntilWritable(), PartResult::queued;
        case platform::FileSend::Result::unsupported:
            m_sendFileOff = true; // a file the kernel cannot send this way: the rest is read
            return PartResult::sent;
        case platform::FileSend::Result::error:
            return failPending(), PartResult::failed;
        }
    }
}

// Arms the notifier that tells when the connection takes bytes again; it
// stands in for the socket's own, which is off while the socket holds nothing.
void HttpResponseWriter::waitUntilWritable()
{
    if (!writable) {
        writable.reset(new QSocketNotifier(socket->socketDescriptor(), QSocketNotifier::Write));
        QObject::connect(writable.get(), &QSocketNotifier::activated, writable.get(), [this] {
            writable->setEnabled(false);
            if (onWritable && socket->state() == QAbstractSocket::ConnectedState)
                onWritable();
        });
        // It must never watch a descriptor the socket has closed (or given to another connection).
        QObject::connect(socket, &QIODevice::aboutToClose, writable.get(), [this] { writable->setEnabled(false); });
        QObject::connect(socket, &QAbstractSocket::stateChanged, writable.get(),
                         [this](QAbstractSocket::SocketState state) {
                             if (state != QAbstractSocket::ConnectedState)
                                 writable->setEnabled(false);
                         });
    }
    writable->setEnabled(true);
}

// Waits until the connection can take bytes again: the socket's queue drains
// or, while it is empty, the kernel has room.
bool HttpResponseWriter::waitForRoom()
{
    if (socket->bytesToWrite() > 0)
        return socket->waitForBytesWritten(kDrainTimeoutMs);
    pollfd p = {int(socket->socketDescriptor()), POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&p, 1, kDrainTimeoutMs)) < 0 && errno == EINTR) {
    }
    return ready > 0 && (p.revents & POLLOUT);
}

// Sends what was handed over to writeFrom, waiting on the socket when it is
// full, for a writer whose owner does not drive it from the socket's signals.
void HttpResponseWriter::drainPending()
{
    while (pendingSource) {
        if (!sendPending() && !waitForRoom())
            failPending();
    }
}

bool HttpResponseWriter::sendBytes(const QByteArray &body, bool mayWait, bool more)
{
    if (sendFailed)
        return false;
    QByteArray head;
    head.swap(unsentHead);
    // While the socket holds nothing queued, the bytes go straight to the
    // kernel: through the socket's queue, every answer would switch its
    // write notifier on and off again, and each switch wakes the event loop.
    qint64 sent = 0;
    const int fd = int(socket->socketDescriptor());
    if (fd >= 0 && socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() == 0) {
        sent = sendBoth(fd, head, body, more);
        if (sent < 0) {
            sendFailed = true;
            socket->abort();
            return false;
        }
        if (sent == head.size() + body.size())
            return true;
    }
    // What the kernel did not take waits in the socket's queue.
    QByteArray data;
    if (sent == 0 && head.isEmpty())
        data = body;
    else if (sent < head.size())
        data = head.mid(int(sent)) + body;
    else
        data = body.mid(int(sent - head.size()));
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
