#include "web/qtserver/httpresponsewriter.h"

#include <QFileDevice>
#include <QIODevice>
#include <QMutex>
#include <QMutexLocker>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {
// Above this many unsent bytes the writer waits for the peer before adding more.
const qint64 kOutgoingHighWater = 16384;
} // namespace

HttpResponseWriter::HttpResponseWriter(QTcpSocket *socket) : socket(socket) {}

HttpResponseWriter::~HttpResponseWriter()
{
    releasePipe();
}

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
    pendingOffset = pendingSource->pos();
    // A plain file can go from the file to the connection without a copy here.
    auto *file = qobject_cast<QFileDevice *>(pendingSource.get());
    pendingFile = file && !file->isSequential() && socket->socketDescriptor() >= 0 ? file->handle() : -1;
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

// One read of a plain file at that offset (a short count only at its end):
// the count, or -1 on an error.
qint64 readAt(int fd, char *data, qint64 size, qint64 offset)
{
    for (;;) {
        const ssize_t n = ::pread(fd, data, size_t(size), off_t(offset));
        if (n >= 0 || errno != EINTR)
            return n;
    }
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
    releasePipe();
    pendingSource.reset();
    pendingFile = -1;
    filePartLeft = 0;
    filePartOpen = false;
    fileFraming.clear();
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
        // A plain file's end shows as a read of nothing; asking first costs a look at the file.
        if (pendingFile < 0 && source.atEnd()) {
            dropPending();
            break;
        }
        // The part is read straight into its place behind the chunk's size
        // line, so that the socket can keep the very same bytes queued.
        const QByteArray fullSizeLine = QByteArray::number(pendingPartSize, 16) + "\r\n";
        const qint64 room = chunkedMode || !sentHeaders ? fullSizeLine.size() : 0;
        QByteArray part(int(room + pendingPartSize + 2), Qt::Uninitialized);
        const qint64 got = pendingFile >= 0 ? readAt(pendingFile, part.data() + room, pendingPartSize, pendingOffset)
                                            : source.read(part.data() + room, pendingPartSize);
        if (got <= 0) {
            dropPending(); // the end, or a read error: the body ends here
            break;
        }
        pendingOffset += got;
        // A plain file reads short only at its end: nothing more to look for.
        const bool fileEnded = pendingFile >= 0 && got < pendingPartSize;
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
        // The last chunk follows at once (the connection handler ends the
        // response when this returns): a small file and it leave in one segment.
        if (!sendBytes(part, false, fileEnded && chunkedMode) || fileEnded)
            dropPending();
    }
    return true;
}

// The file's parts straight from the file to the connection (sendfile), so
// that its bytes are not copied through this process, for as long as the
// kernel takes them. When it takes no more, the part stays where it stopped
// and the connection's own write notifier brings the caller back once there
// is room: nothing is read into the socket's queue meanwhile, so the socket
// keeps out of the way. Whatever that queue still holds goes out first.
HttpResponseWriter::PartResult HttpResponseWriter::sendFilePart()
{
    struct stat info = {};
    if (::fstat(pendingFile, &info) != 0) {
        if (filePartLeft > 0 || !fileFraming.isEmpty())
            return failPending(), PartResult::failed;
        pendingFile = -1; // read it the ordinary way
        if (!pendingSource->seek(pendingOffset))
            return failPending(), PartResult::failed;
        return PartResult::sent;
    }
    if (socket->bytesToWrite() > 0) {
        socket->flush();
        if (!socket->isOpen())
            return failPending(), PartResult::failed;
        if (socket->bytesToWrite() > 0)
            return PartResult::queued; // the socket's bytesWritten brings the caller back
    }

    const int connection = int(socket->socketDescriptor());
    // Corked while the parts go out, the kernel makes full segments of the
    // parts and the framing between them, rather than a full one and a tiny
    // one for every part; uncorked when this stops, so nothing is held back.
    Cork cork(connection);
    for (;;) {
        PartResult piped = PartResult::sent;
        if (!drainPipe(connection, piped))
            return piped;
        if (filePartLeft == 0 && fileFraming.isEmpty() && fillPipe(qint64(info.st_size)) > 0)
            continue;
        if (filePartLeft == 0) {
            // The part before is whole: its line end, then the next part's size line.
            QByteArray framing = chunkedMode && filePartOpen ? QByteArray("\r\n") : QByteArray();
            filePartOpen = false;
            const qint64 size = qMin<qint64>(pendingPartSize, qint64(info.st_size) - pendingOffset);
            if (size <= 0) {
                dropPending();
                if (!framing.isEmpty() && !sendBytes(framing, false))
                    return PartResult::failed;
                return PartResult::sent;
            }
            if (chunkedMode)
                framing.append(QByteArray::number(size, 16)).append("\r\n");
            fileFraming = framing;
            filePartLeft = size;
            filePartOpen = true;
        }
        if (!fileFraming.isEmpty()) {
            const qint64 n = sendNow(connection, fileFraming.constData(), fileFraming.size(), true);
            if (n < 0)
                return failPending(), PartResult::failed;
            fileFraming.remove(0, int(n));
            if (!fileFraming.isEmpty())
                return waitUntilWritable(), PartResult::queued;
        }
        off_t offset = off_t(pendingOffset);
        const ssize_t n = ::sendfile(connection, pendingFile, &offset, size_t(filePartLeft));
        if (n > 0) {
            pendingOffset += n;
            filePartLeft -= n;
            continue;
        }
        if (n == 0) // the file got shorter than the size line promised
            return failPending(), PartResult::failed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return waitUntilWritable(), PartResult::queued;
        if (errno != EINVAL && errno != ENOSYS)
            return failPending(), PartResult::failed;
        // A file the kernel cannot send this way: the rest of the part is
        // read, and the parts after it too.
        QByteArray rest(int(filePartLeft), Qt::Uninitialized);
        if (readAt(pendingFile, rest.data(), filePartLeft, pendingOffset) != filePartLeft)
            return failPending(), PartResult::failed;
        pendingOffset += filePartLeft;
        filePartLeft = 0;
        filePartOpen = false;
        if (chunkedMode)
            rest.append("\r\n");
        pendingFile = -1;
        if (!pendingSource->seek(pendingOffset))
            return failPending(), PartResult::failed;
        if (!sendBytes(rest, false))
            return dropPending(), PartResult::failed;
        return PartResult::sent;
    }
}

namespace {
// What goes before a whole part of the usual size that follows another: it
// is put into the pipe by reference, so it must be storage that never changes.
const char kWholePartFraming[] = "\r\n10000\r\n";
const qint64 kWholePartSize = 0x10000;
const qint64 kPage = 4096;
const int kPipeBytes = 1 << 20;
} // namespace

// A file mapped whole for reading; unmapped when the last user lets go.
struct MappedFile
{
    MappedFile(const char *data, qint64 size) : data(data), size(size) {}
    ~MappedFile() { ::munmap(const_cast<char *>(data), size_t(size)); }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;
    const char *const data;
    const qint64 size;
};

namespace {
// The mappings kept for the next answers of the same files. Mapping a file
// and unmapping it again for every answer cost more than sending it: every
// page was entered into the tables and taken out again each time. The
// handlers' threads share one address space, so one mapping serves them all.
// One not used for a while goes, so that a deleted file does not keep its
// space for long.
const int kMostMappings = 8;
const qint64 kMappingKeptMs = 10000;

qint64 steadyMs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
} // namespace

std::shared_ptr<const MappedFile> HttpResponseWriter::mapFile(int fd)
{
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0 || !S_ISREG(info.st_mode))
        return nullptr;
    struct Kept
    {
        dev_t device;
        ino_t inode;
        std::shared_ptr<const MappedFile> file;
        qint64 usedAt;
    };
    static QMutex lock;
    static std::vector<Kept> kept;
    const qint64 now = steadyMs();
    QMutexLocker locker(&lock);
    std::shared_ptr<const MappedFile> found;
    for (auto it = kept.begin(); it != kept.end();) {
        if (it->device == info.st_dev && it->inode == info.st_ino && it->file->size == qint64(info.st_size)) {
            it->usedAt = now;
            found = it->file;
        } else if (now - it->usedAt > kMappingKeptMs
                   || (it->device == info.st_dev && it->inode == info.st_ino)) {
            it = kept.erase(it); // unused for long, or the file changed size
            continue;
        }
        ++it;
    }
    if (found)
        return found;
    void *address = ::mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED)
        return nullptr;
    auto file = std::make_shared<const MappedFile>(static_cast<const char *>(address), qint64(info.st_size));
    if (int(kept.size()) >= kMostMappings) {
        auto oldest = kept.begin();
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (it->usedAt < oldest->usedAt)
                oldest = it;
        kept.erase(oldest);
    }
    kept.push_back({info.st_dev, info.st_ino, file, now});
    return file;
}

// Sends what the pipe holds. False when it could not all go: result says
// whether the connection is full (queued, the notifier armed) or failed.
bool HttpResponseWriter::drainPipe(int connection, PartResult &result)
{
    while (inPipe > 0) {
        const ssize_t n = ::splice(pipeOut, nullptr, connection, nullptr, size_t(inPipe),
                                   SPLICE_F_NONBLOCK | SPLICE_F_MORE);
        if (n > 0) {
            inPipe -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitUntilWritable();
            result = PartResult::queued;
        } else {
            failPending();
            result = PartResult::failed;
        }
        return false;
    }
    return true;
}

// Puts the next whole parts, each with its framing, into the pipe: the bytes
// it took (the state then stands after them, maybe inside a part), or 0 when
// no part can go that way and the caller sends the next one itself.
qint64 HttpResponseWriter::fillPipe(qint64 fileSize)
{
    const bool framed = chunkedMode;
    if (pipeUnusable || (framed && (!filePartOpen || pendingPartSize != kWholePartSize)))
        return 0;
    if (pipeIn < 0) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            pipeUnusable = true;
            return 0;
        }
        pipeOut = fds[0];
        pipeIn = fds[1];
        ::fcntl(pipeIn, F_SETPIPE_SZ, kPipeBytes);
        pipeRoom = ::fcntl(pipeIn, F_GETPIPE_SZ);
    }
    if (!mapped && fileSize > 0) {
        mapped = mapFile(pendingFile);
        if (!mapped) {
            pipeUnusable = true;
            return 0;
        }
    }
    if (!mapped)
        return 0;
    // Each piece of framing takes a slot of the pipe, each page of a part another.
    qint64 freeSlots = pipeRoom / kPage;
    const qint64 partSlots = (framed ? 1 : 0) + (pendingPartSize + kPage - 1) / kPage;
    const qint64 end = qMin(fileSize, mapped->size);
    iovec parts[64];
    int count = 0;
    qint64 offset = pendingOffset;
    while (count + 2 <= 64 && freeSlots >= partSlots && end - offset >= pendingPartSize && offset % kPage == 0) {
        if (framed) {
            parts[count].iov_base = const_cast<char *>(kWholePartFraming);
            parts[count++].iov_len = sizeof kWholePartFraming - 1;
        }
        parts[count].iov_base = const_cast<char *>(mapped->data + offset);
        parts[count++].iov_len = size_t(pendingPartSize);
        offset += pendingPartSize;
        freeSlots -= partSlots;
    }
    if (count == 0)
        return 0;
    ssize_t n;
    while ((n = ::vmsplice(pipeIn, parts, size_t(count), SPLICE_F_NONBLOCK)) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
        pipeUnusable = true; // the pipe is empty here: the parts go the other way
        return 0;
    }
    inPipe += n;
    // The state follows what went in; a part cut short is finished the other way.
    qint64 left = n;
    for (int i = 0; i < count && left > 0; ++i) {
        const qint64 size = qint64(parts[i].iov_len);
        const qint64 taken = qMin(left, size);
        left -= taken;
        if (parts[i].iov_base == static_cast<const void *>(kWholePartFraming)) {
            filePartLeft = pendingPartSize;
            if (taken < size)
                fileFraming = QByteArray(kWholePartFraming + taken, int(size - taken));
        } else {
            pendingOffset += taken;
            filePartLeft = size - taken;
        }
        filePartOpen = true;
    }
    return n;
}

void HttpResponseWriter::releasePipe()
{
    if (pipeIn >= 0) {
        ::close(pipeIn);
        ::close(pipeOut);
    }
    pipeIn = pipeOut = -1;
    inPipe = 0;
    mapped.reset();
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
