/*
 * Turns the bytes of one HTTP message into its parts with a state machine that moves one step per
 * call. readFromDevice picks the step from status: first line, header lines, then a body if a
 * positive length was announced. A plain body gathers in memory; a multipart body goes through a
 * temporary file and is split once it is whole. The call that reaches complete also decodes query,
 * form text and cookies, so those getters are meaningful from then on. currentSize runs through
 * the steps as the shared measure against the limits.
 */
#include "web/http/httprequest.h"

#include "web/http/httpcookie.h"

#include <QTcpSocket>
#include <QtGlobal>

namespace {

// Longest line read from a multipart body at once.
const int kMultiPartLineMax = 65535;
// Largest piece of a multipart body moved from the socket to its temporary file per step.
const int kMultiPartReadMax = 65536;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

HttpRequest::HttpRequest(QSettings *settings)
{
    Q_UNUSED(settings);
}

// Uploads are held as raw pointers and die here, so a pointer from getUploadedFile must not
// outlive the request.
HttpRequest::~HttpRequest()
{
    for (QTemporaryFile *file : qAsConst(uploadedFiles)) {
        file->close();
        delete file;
    }
}

QTemporaryFile &HttpRequest::bodyFile()
{
    if (!tempFile)
        tempFile.reset(new QTemporaryFile);
    return *tempFile;
}

void HttpRequest::readFromSocket(QTcpSocket *socket)
{
    readFromDevice(socket);
}

void HttpRequest::giveUp(AbortReason reason)
{
    status = abort;
    abortReason = reason;
}

void HttpRequest::readFromDevice(QIODevice *socket)
{
    switch (status) {
    case waitForRequest:
        readRequest(socket);
        break;
    case waitForHeader:
        readHeader(socket);
        break;
    case waitForBody:
        readBody(socket);
        break;
    // A finished or aborted message takes no more bytes; leaving here also keeps the decoding
    // below from running twice on the same message.
    default:
        return;
    }

    if (status != abort) {
        // A non-empty boundary marks a multipart message with its larger limit. The check precedes
        // decoding, so a message that went over the limit in this step is not decoded.
        const int limit = boundary.isEmpty() ? maxSize : maxMultiPartSize;
        if (currentSize > limit) {
            qWarning("HttpRequest: received too many bytes");
            giveUp(tooLarge);
        }
    }
    if (status == complete) {
        decodeRequestParams();
        extractCookies();
    }
}

// Collects one line into lineBuffer; true when *line holds a finished line.
// Every byte is counted once toward the size limit, however many reads a line
// takes, so where TCP cut the bytes never changes the result. A line ends with
// LF or CR LF; a CR followed by anything else is a malformed message.
bool HttpRequest::readLine(QIODevice *socket, QByteArray *line)
{
    if (currentSize >= maxSize) {
        qWarning("HttpRequest: received too many bytes");
        giveUp(tooLarge);
        return false;
    }
    const qint64 room = qMin<qint64>(maxSize - currentSize, socket->bytesAvailable());
    if (room <= 0)
        return false;
    // Start of the new bytes. The CR search below begins one byte earlier, because the previous
    // read may have ended in a CR whose LF comes first in this one.
    const int old = lineBuffer.size();
    lineBuffer.resize(old + int(room) + 1);
    // QIODevice::readLine stores one byte less than the size given and adds a zero byte, hence the
    // + 1 here and in the resize above. The next resize cuts that zero off.
    qint64 got = socket->readLine(lineBuffer.data() + old, room + 1);
    if (got < 0)
        got = 0;
    lineBuffer.resize(old + int(got));
    currentSize += int(got);

    // A CR may stand only right before the LF; one at the very end waits for its LF.
    for (int cr = lineBuffer.indexOf('\r', old > 0 ? old - 1 : 0); cr >= 0; cr = lineBuffer.indexOf('\r', cr + 1)) {
        if (cr + 1 == lineBuffer.size())
            break;
        if (lineBuffer.at(cr + 1) != '\n') {
            qWarning("HttpRequest: received broken HTTP request, bare CR");
            giveUp(badRequest);
            return false;
        }
    }
    // An unfinished line stays in lineBuffer, and the next call appends to it.
    if (!lineBuffer.endsWith('\n'))
        return false;
    *line = lineBuffer.trimmed();
    lineBuffer.clear();
    return true;
}

void HttpRequest::readRequest(QIODevice *socket)
{
    QByteArray line;
    if (!readLine(socket, &line) || line.isEmpty())
        return;
    QList<QByteArray> parts = line.split(' ');
    // A status line (a reply read by the stream control) keeps the blanks of its reason phrase.
    if (parts.size() > 3 && (parts.at(0).startsWith("RTSP/") || parts.at(0).startsWith("HTTP/"))
        && !parts.at(1).isEmpty()) {
        // For "RTSP/1.0 404 Not Found" this is 8 + 3 + 2 = 13, so mid(13) is "Not Found", which
        // ends up in version.
        const int reason = parts.at(0).size() + parts.at(1).size() + 2;
        parts = {parts.at(0), parts.at(1), line.mid(reason)};
    }
    if (parts.size() != 3) {
        qWarning("HttpRequest: received broken HTTP request, invalid first line");
        giveUp(tooLarge);
        return;
    }
    method = parts.at(0).trimmed();
    path = parts.at(1);
    version = parts.at(2);
    status = waitForHeader;
}

void HttpRequest::readHeader(QIODevice *socket)
{
    QByteArray line;
    if (!readLine(socket, &line))
        return;
    const int colon = line.indexOf(':');
    if (colon > 0) {
        // Kept for a folded line, which has no name of its own.
        currentHeader = line.left(colon);
        addHeader(currentHeader, line.mid(colon + 1).trimmed());
    } else if (!line.isEmpty()) {
        // A folded line continues the previous header.
        if (headers.contains(currentHeader))
            addHeader(currentHeader, headers.value(currentHeader) + ' ' + line);
    } else {
        endOfHead();
    }
}

void HttpRequest::addHeader(const QByteArray &name, const QByteArray &value)
{
    headers.insert(name, value);
    foldedHeaders[name.toLower()].prepend(value);
}

// Decides from the headers how the message goes on. A boundary found here selects the multipart
// path in readBody and the larger limit in readFromDevice.
void HttpRequest::endOfHead()
{
    const QByteArray contentType = getHeader("Content-Type");
    if (contentType.startsWith("multipart/form-data")) {
        const int pos = contentType.indexOf("boundary=");
        if (pos >= 0) {
            boundary = contentType.mid(pos + 9);
            if (boundary.size() >= 2 && boundary.startsWith('"') && boundary.endsWith('"'))
                boundary = boundary.mid(1, boundary.size() - 2);
        }
    }
    const QByteArray contentLength = getHeader("Content-Length");
    // Without this header expectedBodySize keeps its initial 0, and the message is complete at the
    // blank line.
    if (!contentLength.isEmpty())
        expectedBodySize = contentLength.toInt();

    if (expectedBodySize <= 0) {
        // A negative length announces no body: waiting for one would never end.
        status = complete;
    } else if (boundary.isEmpty()) {
        // currentSize already holds the head, so head and body share maxSize: after a 300-byte
        // head, 15700 is accepted and 15701 refused. The sum is made in 64 bits because a length
        // near the int maximum would overflow.
        if (qint64(expectedBodySize) + currentSize > maxSize) {
            qWarning("HttpRequest: expected body is too large");
            giveUp(tooLarge);
        } else {
            status = waitForBody;
        }
    } else if (expectedBodySize > maxMultiPartSize) {
        qWarning("HttpRequest: expected multipart body is too large");
        giveUp(tooLarge);
    } else {
        status = waitForBody;
    }
}

void HttpRequest::readBody(QIODevice *socket)
{
    if (boundary.isEmpty()) {
        // Asks for no more than the body lacks: with 10 bytes announced and 4 held, at most 6 are
        // read. Later bytes belong to the next message and stay in the device.
        const int missing = expectedBodySize - body.size();
        if (missing > 0) {
            const QByteArray data = socket->read(missing);
            currentSize += data.size();
            body.append(data);
        }
        if (body.size() >= expectedBodySize)
            status = complete;
        return;
    }

    if (!bodyFile().isOpen() && !bodyFile().open()) {
        qCritical("HttpRequest: cannot create temp file for multipart body, %s",
                  qPrintable(bodyFile().errorString()));
        giveUp(tooLarge);
        return;
    }
    // The file's size is the progress count. Writes append, because the position is not moved back
    // until parseMultiPartFile runs.
    qint64 fileSize = bodyFile().size();
    const qint64 wanted = qMin<qint64>(qint64(expectedBodySize) - fileSize, kMultiPartReadMax);
    if (wanted > 0) {
        const QByteArray data = socket->read(wanted);
        const qint64 written = bodyFile().write(data);
        if (written > 0)
            fileSize += written;
    }
    if (fileSize >= maxMultiPartSize) {
        qWarning("HttpRequest: received too many multipart bytes");
        giveUp(tooLarge);
    } else if (fileSize >= expectedBodySize) {
        if (!bodyFile().flush())
            qCritical("HttpRequest: Error writing temp file for multipart body");
        const bool parsed = parseMultiPartFile();
        bodyFile().close();
        if (parsed) {
            status = complete;
        } else {
            // Parts read before the failure may already have stored files; they go now, so an
            // aborted request hands out no upload.
            qDeleteAll(uploadedFiles);
            uploadedFiles.clear();
            giveUp(tooLarge);
        }
    }
}

// The caller's buffer is reused from line to line. A line longer than kMultiPartLineMax comes back
// in pieces over several calls; an empty result means the end of the file or a read error.
QByteArray HttpRequest::readFileLine(QIODevice &file, QByteArray &buffer)
{
    buffer.resize(kMultiPartLineMax + 1);
    const qint64 got = file.readLine(buffer.data(), buffer.size());
    return got > 0 ? QByteArray(buffer.constData(), int(got)) : QByteArray();
}

// False when the body holds more parts or files than one request may.
bool HttpRequest::parseMultiPartFile()
{
    qDebug("HttpRequest: parsing multipart temp file");
    bodyFile().seek(0);
    const QByteArray delimiter = "--" + boundary;
    QByteArray buffer;
    bool finished = false;
    int partCount = 0;
    auto readable = [&]() {
        return !bodyFile().atEnd() && !finished && bodyFile().error() == QFileDevice::NoError;
    };

    while (readable()) {
        if (++partCount > maxMultiParts) {
            qWarning("HttpRequest: too many multipart parts");
            return false;
        }
        QByteArray fieldName;
        QByteArray fileName;
        // The first pass meets the opening boundary here and skips it like an unknown head line.
        // Later boundaries are consumed by the data loop, so those passes start directly at the
        // part's headers.
        while (readable()) {
            const QByteArray line = readFileLine(bodyFile(), buffer).trimmed();
            if (line.startsWith("Content-Disposition:")) {
                if (line.contains("form-data")) {
                    // The leading blank keeps this from matching inside filename=". The 7 is the
                    // length of the searched text, as 11 is below. A missing closing quote gives
                    // -1 and leaves the name empty.
                    int start = line.indexOf(" name=\"");
                    if (start >= 0) {
                        start += 7;
                        const int end = line.indexOf('"', start);
                        if (end >= start)
                            fieldName = line.mid(start, end - start);
                    }
                    start = line.indexOf(" filename=\"");
                    if (start >= 0) {
                        start += 11;
                        const int end = line.indexOf('"', start);
                        if (end >= start)
                            fileName = line.mid(start, end - start);
                    }
                } else {
                    qDebug("HttpRequest: ignoring unsupported content part %s", line.constData());
                }
            } else if (line.isEmpty()) {
                break;
            }
        }

        const bool isField = fileName.isEmpty() && !fieldName.isEmpty();
        // Without a field name both flags are false, and the part's data is read and dropped. A
        // file input sent with an empty file name counts as a text field.
        const bool isFile = !fileName.isEmpty() && !fieldName.isEmpty();
        QByteArray fieldValue;
        QTemporaryFile *uploadedFile = nullptr;
        bool partEnded = false;
        // Each file costs an open descriptor: null once the request has its share.
        auto newUploadedFile = [this]() -> QTemporaryFile * {
            // Stored files are counted, so with 16 held another file part is refused even if it
            // repeats a field name.
            if (uploadedFiles.size() >= maxUploadedFiles) {
                qWarning("HttpRequest: too many uploaded files");
                return nullptr;
            }
            auto *file = new QTemporaryFile;
            file->open();
            return file;
        };
        while (readable()) {
            const QByteArray line = readFileLine(bodyFile(), buffer);
            if (line.startsWith(delimiter)) {
                partEnded = true;
                if (isField) {
                    // The line end before the boundary belongs to the boundary.
                    fieldValue.chop(2);
                    parameters.insert(fieldName, fieldValue);
                    qDebug("HttpRequest: set parameter %s=%s", fieldName.constData(), fieldValue.constData());
                } else if (isFile) {
                    // An empty file: the boundary follows the part head directly.
                    if (!uploadedFile && !(uploadedFile = newUploadedFile()))
                        return false;
                    // Drops the CR LF before the boundary: 102 stored bytes become 100. For an
                    // empty file qMax keeps the size from going negative.
                    uploadedFile->resize(qMax<qint64>(0, uploadedFile->size() - 2));
                    uploadedFile->flush();
                    uploadedFile->seek(0);
                    parameters.insert(fieldName, fileName);
                    qDebug("HttpRequest: set parameter %s=%s", fieldName.constData(), fileName.constData());
                    // A repeated field name replaces the earlier file, which must be deleted first
                    // because the insert overwrites its pointer.
                    delete uploadedFiles.value(fieldName, nullptr);
                    uploadedFiles.insert(fieldName, uploadedFile);
                    qDebug("HttpRequest: uploaded file size is %i", int(uploadedFile->size()));
                    uploadedFile = nullptr;
                }
                if (line.contains(boundary + "--"))
                    finished = true;
                break;
            }
            if (isField) {
                // Field text stays in memory, so it counts toward the limit readFromDevice checks
                // after parsing; file data goes to disk and is not added.
                currentSize += line.size();
                fieldValue.append(line);
            } else if (isFile) {
                if (!uploadedFile && !(uploadedFile = newUploadedFile()))
                    return false;
                if (uploadedFile->write(line) < 0)
                    qCritical("HttpRequest: error writing temp file, %s", qPrintable(uploadedFile->errorString()));
            }
        }
        if (!partEnded)
            delete uploadedFile; // cut off before its boundary: nothing to hand out
    }
    if (bodyFile().error() != QFileDevice::NoError)
        qCritical("HttpRequest: cannot read temp file, %s", qPrintable(bodyFile().errorString()));
    return true;
}

void HttpRequest::decodeRequestParams()
{
    QByteArray query;
    const int question = path.indexOf('?');
    if (question >= 0) {
        query = path.mid(question + 1);
        path = path.left(question);
    }
    const QByteArray contentType = getHeader("Content-Type");
    if (!body.isEmpty()
        && (contentType.isEmpty() || contentType.startsWith("application/x-www-form-urlencoded"))) {
        if (!query.isEmpty())
            query.append('&');
        query.append(body);
    }
    const QList<QByteArray> parts = query.split('&');
    for (const QByteArray &part : parts) {
        const int eq = part.indexOf('=');
        if (eq >= 0) {
            // Splitting comes before decoding, so an escaped separator stays data: a=1%262 gives a
            // the value 1&2. The first '=' splits, so k=a=b gives k the value a=b.
            parameters.insert(urlDecode(part.left(eq).trimmed()), urlDecode(part.mid(eq + 1).trimmed()));
        } else if (!part.isEmpty()) {
            parameters.insert(urlDecode(part), QByteArray());
        }
    }
}

void HttpRequest::extractCookies()
{
    const QList<QByteArray> cookieHeaders = getHeaderValues("Cookie");
    for (const QByteArray &text : cookieHeaders) {
        const QList<QByteArray> parts = HttpCookie::splitCookieText(text);
        for (const QByteArray &part : parts) {
            const int eq = part.indexOf('=');
            if (eq > 0)
                cookies.insert(part.left(eq).trimmed(), part.mid(eq + 1).trimmed());
            else
                cookies.insert(part.trimmed(), QByteArray());
        }
    }
    // Keys here keep the case they were sent in, so each is compared in lower case. Afterwards
    // getHeader and getAllHeaders no longer show cookies.
    for (auto it = headers.begin(); it != headers.end();) {
        if (it.key().toLower() == "cookie")
            it = headers.erase(it);
        else
            ++it;
    }
    foldedHeaders.remove("cookie");
}

QByteArray HttpRequest::getPath() const
{
    return urlDecode(path);
}

QByteArray HttpRequest::getHeader(const QByteArray &name) const
{
    const auto it = foldedHeaders.constFind(name.toLower());
    return it == foldedHeaders.constEnd() || it->isEmpty() ? QByteArray() : it->first();
}

QList<QByteArray> HttpRequest::getHeaderValues(const QByteArray &name) const
{
    return foldedHeaders.value(name.toLower());
}

// For a repeated name the latest insert wins, and form text follows the query: ?id=1 with the body
// id=2 gives 2.
QByteArray HttpRequest::getParameter(const QByteArray &name) const
{
    return parameters.value(name);
}

QList<QByteArray> HttpRequest::getParameterValues(const QByteArray &name) const
{
    return parameters.values(name);
}

QByteArray HttpRequest::getCookie(const QByteArray &name) const
{
    return cookies.value(name);
}

QTemporaryFile *HttpRequest::getUploadedFile(const QByteArray &fieldName) const
{
    return uploadedFiles.value(fieldName, nullptr);
}

QByteArray HttpRequest::urlDecode(const QByteArray &source)
{
    QByteArray buffer(source);
    // Must precede the escapes: a '+' written as %2B would otherwise turn into a blank.
    buffer.replace('+', ' ');
    int percent = buffer.indexOf('%');
    while (percent >= 0) {
        // A cut-off or non-hex escape stays as it stands. %41 becomes 4 * 16 + 1 = 65, the letter
        // A.
        if (percent + 2 < buffer.size()) {
            const int high = hexDigit(buffer.at(percent + 1));
            const int low = hexDigit(buffer.at(percent + 2));
            if (high >= 0 && low >= 0) {
                buffer.replace(percent, 3, QByteArray(1, char(high * 16 + low)));
            }
        }
        // Continue after this '%' (or the byte that replaced it): a decoded '%' stays.
        percent = buffer.indexOf('%', percent + 1);
    }
    return buffer;
}
