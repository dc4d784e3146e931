#include "core/transfer/downloadmanager.h"
#include "core/transfer/updatelog.h"
#include "platform/diskspace.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSet>
#include <QStandardPaths>

namespace {

// Part files that a running transfer writes. A second transfer of the same name
// picks the next free name instead of appending its bytes to the first one's.
QSet<QString> &claimedParts()
{
    static QSet<QString> claimed;
    return claimed;
}

QString numberedName(const QString &name, int n)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    return QStringLiteral("%1 (%2)%3").arg(base).arg(n).arg(ext);
}

// "bytes FIRST-LAST/TOTAL"; false when the text is not of that form.
bool parseContentRange(const QByteArray &value, qint64 *first, qint64 *total)
{
    const QByteArray text = value.trimmed();
    if (!text.toLower().startsWith("bytes "))
        return false;
    const QByteArray range = text.mid(6).trimmed();
    const int dash = range.indexOf('-');
    const int slash = range.indexOf('/');
    if (dash <= 0 || slash < dash)
        return false;
    bool ok = false;
    *first = range.left(dash).toLongLong(&ok);
    if (!ok)
        return false;
    const QByteArray whole = range.mid(slash + 1);
    *total = whole == "*" ? 0 : whole.toLongLong(&ok);
    return ok || whole == "*";
}

// What the answer that began a part file said of the whole file. A part file
// without it cannot be told from another file's and is started over.
struct PartRecord
{
    QByteArray validator; // strong ETag, else Last-Modified; empty when the server gave neither
    qint64 size = 0;      // 0 when not known
};

QString recordPath(const QString &partPath)
{
    return partPath + QLatin1String(".validator");
}

// "validator VALUE" and "size N" lines; anything else is ignored.
PartRecord readRecord(const QString &partPath)
{
    PartRecord record;
    QFile file(recordPath(partPath));
    if (!file.open(QIODevice::ReadOnly))
        return record;
    const QList<QByteArray> lines = file.read(8192).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("validator "))
            record.validator = line.mid(10).trimmed();
        else if (line.startsWith("size "))
            record.size = qMax(Q_INT64_C(0), line.mid(5).trimmed().toLongLong());
    }
    return record;
}

bool writeRecord(const QString &partPath, const PartRecord &record)
{
    QFile file(recordPath(partPath));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray text;
    if (!record.validator.isEmpty())
        text += "validator " + record.validator + '\n';
    text += "size " + QByteArray::number(record.size) + '\n';
    return file.write(text) == text.size();
}

void removePart(const QString &partPath)
{
    QFile::remove(partPath);
    QFile::remove(recordPath(partPath));
}

// What If-Range may carry: a strong ETag, else Last-Modified. A weak tag never
// matches there, so it would turn every resume into a new start.
QByteArray validatorOf(const QNetworkReply *reply)
{
    const QByteArray etag = reply->rawHeader("ETag").trimmed();
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        return etag;
    return reply->rawHeader("Last-Modified").trimmed();
}

} // namespace

DownloadManagerHTTP::DownloadManagerHTTP(QObject *parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(kInactivityMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &DownloadManagerHTTP::timeout);
}

DownloadManagerHTTP::~DownloadManagerHTTP()
{
    if (m_reply)
        pause();
    releaseClaim();
}

QString DownloadManagerHTTP::fileNameFromUrl(const QUrl &url)
{
    QString text = url.toString();
    text.replace(QLatin1Char('+'), QLatin1String("%20"));
    QByteArray bytes = QByteArray::fromPercentEncoding(text.toUtf8());
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    const QString decoded = QString::fromUtf8(bytes);
    const int cut = qMax(decoded.lastIndexOf(QLatin1Char('/')), decoded.lastIndexOf(QLatin1Char('\\')));
    return decoded.mid(cut + 1);
}

QString DownloadManagerHTTP::safeFileName(const QString &name)
{
    QString out;
    out.reserve(name.size());
    for (const uint u : name.toUcs4()) {
        // C0 and C1 controls and the line and paragraph separators: a name is one line.
        // Format characters (a right-to-left override, zero-width marks) are dropped
        // too: unseen, they make a name read as another ("exe.txt" for "txt.exe").
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029 || u == '/' || u == '\\'
            || QChar::category(u) == QChar::Other_Format)
            continue;
        if (QChar::requiresSurrogates(u)) {
            out.append(QChar(QChar::highSurrogate(u)));
            out.append(QChar(QChar::lowSurrogate(u)));
        } else {
            out.append(QChar(u));
        }
    }
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String(".."))
        return QStringLiteral("download");
    // Room for " (n)" and ".part" within the 255 bytes a name may have.
    while (out.toUtf8().size() > 200) {
        const int dot = out.lastIndexOf(QLatin1Char('.'));
        const bool keepExt = dot > 0 && out.size() - dot <= 16;
        out.remove(keepExt ? dot - 1 : out.size() - 1, 1);
    }
    return out;
}

QString DownloadManagerHTTP::savedFileName(const QUrl &url)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return QFileInfo(freeTargetPath(folder, safeFileName(fileNameFromUrl(url)))).fileName();
}

QString DownloadManagerHTTP::freeTargetPath(const QString &folder, const QString &name)
{
    for (int n = 0;; ++n) {
        const QString path = folder + QLatin1Char('/') + (n == 0 ? name : numberedName(name, n));
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink() && !claimedParts().contains(path + QLatin1String(".part")))
            return path;
    }
}

void DownloadManagerHTTP::claimTarget()
{
    releaseClaim();
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    QDir().mkpath(folder);
    m_targetPath = freeTargetPath(folder, m_fileName);
    m_claimedPart = m_targetPath + QLatin1String(".part");
    claimedParts().insert(m_claimedPart);
}

void DownloadManagerHTTP::releaseClaim()
{
    if (!m_claimedPart.isEmpty())
        claimedParts().remove(m_claimedPart);
    m_claimedPart.clear();
}

void DownloadManagerHTTP::download(const QUrl &url)
{
    qDebug() << "download: URL=" << url.toString();
    if (m_reply)
        pause();
    releaseClaim();
    delete m_partFile;
    m_partFile = nullptr;
    m_validator.clear();
    m_finished = false;
    m_url = url;
    m_fileName = safeFileName(fileNameFromUrl(url));
    m_received = 0;
    m_offset = 0;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        // Only web servers are asked: a file: or other URL would copy local files.
        update_log("%s refused: %s", "DownloadManagerHTTP::download", url.toString().toUtf8().constData());
        m_finished = true;
        // Queued: a start may run a window's modal loop before it returns.
        QMetaObject::invokeMethod(this, &DownloadManagerHTTP::EventDownloadError, Qt::QueuedConnection);
        emit EventDownloadStart();
        return;
    }
    sendHead();
    emit EventDownloadStart();
}

void DownloadManagerHTTP::sendHead()
{
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    m_request = QNetworkRequest(m_url);
    m_reply = m_network->head(m_request);
    m_timer.start(kInactivityMs);
    connect(m_reply, &QNetworkReply::finished, this, &DownloadManagerHTTP::finishedHead);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &DownloadManagerHTTP::error);
}

void DownloadManagerHTTP::finishedHead()
{
    m_timer.stop();
    m_rangesAccepted = false;
    const QList<QNetworkReply::RawHeaderPair> headers = m_reply->rawHeaderPairs();
    for (const QNetworkReply::RawHeaderPair &header : headers)
        qDebug() << " finishedHead " + header.first + " = " + header.second;

    const qint64 contentLength = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (m_reply->hasRawHeader("Accept-Ranges")) {
        const QByteArray value = m_reply->rawHeader("Accept-Ranges");
        m_rangesAccepted = QString::fromLatin1(value).compare(QLatin1String("bytes"), Qt::CaseInsensitive) == 0;
        qDebug() << "Accept-Ranges = " << value << (m_rangesAccepted ? "true" : "false");
    }
    m_totalSize = contentLength;
    m_request.setRawHeader("Connection", "Keep-Alive");
    m_request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, true);

    claimTarget();
    delete m_partFile;
    m_partFile = new QFile(m_targetPath + QLatin1String(".part"), this);
    const PartRecord record = readRecord(m_partFile->fileName());
    const QByteArray current = validatorOf(m_reply);
    // A part file as long as the whole file is complete or belongs to another
    // file; without ranges its bytes cannot be continued. Its bytes are only
    // continued where they are known to be this file's: the server still names
    // the same validator (If-Range asks it again with the range), or, from a
    // server without one, the file still has the size it had.
    bool keep = m_rangesAccepted && m_partFile->size() > 0 && m_partFile->size() < contentLength;
    if (keep && record.size > 0 && record.size != contentLength)
        keep = false;
    if (keep && !record.validator.isEmpty())
        keep = current.isEmpty() || current == record.validator;
    else if (keep)
        keep = record.size == contentLength;
    if (!keep) {
        if (m_partFile->size() > 0)
            update_log("%s %s is not continued", "DownloadManagerHTTP::finishedHead",
                       m_partFile->fileName().toUtf8().constData());
        removePart(m_partFile->fileName());
    }
    m_validator = keep ? record.validator : QByteArray();
    releaseReply();
    if (!m_partFile->open(QIODevice::ReadWrite | QIODevice::Append)) {
        update_log("%s cannot open %s", "DownloadManagerHTTP::finishedHead",
                   m_partFile->fileName().toUtf8().constData());
        endTransfer();
        emit EventDownloadError();
        return;
    }
    m_offset = m_partFile->size();
    download();
}

void DownloadManagerHTTP::download()
{
    qDebug() << "download()";
    if (!m_partFile) {
        sendHead();
        return;
    }
    if (!m_partFile->isOpen()) {
        if (!m_partFile->open(QIODevice::ReadWrite | QIODevice::Append)) {
            update_log("%s cannot open %s", "DownloadManagerHTTP::download",
                       m_partFile->fileName().toUtf8().constData());
            endTransfer();
            emit EventDownloadError();
            return;
        }
        m_offset = m_partFile->size();
    }
    if (m_rangesAccepted) {
        m_request.setRawHeader("Range", "bytes=" + QByteArray::number(m_offset) + "-");
    } else {
        m_request.setRawHeader("Range", QByteArray());
        if (m_partFile->size() > 0)
            startPartOver();
    }
    // A file changed since its first bytes came answers 200 with all of it.
    m_request.setRawHeader("If-Range", m_offset > 0 ? m_validator : QByteArray());
    m_received = m_offset;
    m_answer = Answer::pending;
    m_expected = 0;
    m_stopReason = 0;
    m_reply = m_network->get(m_request);
    m_reply->setReadBufferSize(kReadBufferBytes);
    m_timer.start(kInactivityMs);
    connect(m_reply, &QNetworkReply::finished, this, &DownloadManagerHTTP::finished);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &DownloadManagerHTTP::downloadProgress);
    connect(m_reply, &QNetworkReply::readyRead, this, &DownloadManagerHTTP::dataArrived);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &DownloadManagerHTTP::error);
}

DownloadManagerHTTP::Answer DownloadManagerHTTP::judgeAnswer()
{
    if (m_answer != Answer::pending)
        return m_answer;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool rangeSent = m_rangesAccepted;
    if (status == 206 && rangeSent) {
        qint64 first = -1, total = 0;
        if (parseContentRange(m_reply->rawHeader("Content-Range"), &first, &total) && first == m_offset) {
            m_expected = total;
            return acceptAnswer();
        }
        // Bytes from elsewhere in the file: they cannot be appended. Ask again for
        // the whole file, without a range.
        update_log("%s range answer %s does not continue at %lld, starting over", "DownloadManagerHTTP",
                   m_reply->rawHeader("Content-Range").constData(), static_cast<long long>(m_offset));
        m_rangesAccepted = false;
        releaseReply();
        download();
        return Answer::restarted;
    }
    if (status == 200) {
        if (m_offset > 0) {
            // The server ignored the range, or the file changed (If-Range), and
            // sends the file from its first byte.
            update_log("%s whole file instead of the range, starting over", "DownloadManagerHTTP");
            startPartOver();
        }
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        m_expected = length.isValid() ? length.toLongLong() : 0;
        return acceptAnswer();
    }
    // An error page or an answer without the file: its bytes are not the file's.
    return m_answer = Answer::discarded;
}

DownloadManagerHTTP::Answer DownloadManagerHTTP::acceptAnswer()
{
    if (m_offset == 0) {
        // Written before the first byte, so that no part file outlives its record.
        PartRecord record;
        record.validator = validatorOf(m_reply);
        record.size = m_expected > 0 ? m_expected : m_totalSize;
        m_validator = record.validator;
        if (!writeRecord(m_partFile->fileName(), record))
            update_log("%s cannot keep what the answer said of %s", "DownloadManagerHTTP",
                       m_partFile->fileName().toUtf8().constData());
    }
    return m_answer = Answer::accepted;
}

qint64 DownloadManagerHTTP::freeSpaceMargin(qint64 diskBytes)
{
    const qint64 most = qint64(256) << 20;
    return diskBytes < 0 ? most : qMin(most, diskBytes / 8);
}

qint64 DownloadManagerHTTP::announcedLength() const
{
    return m_expected > 0 ? m_expected : m_totalSize;
}

bool DownloadManagerHTTP::appendBuffered()
{
    QByteArray data = m_reply->readAll();
    if (data.isEmpty())
        return true;
    // An answer without a length of its own is held to the one the HEAD announced.
    const qint64 announced = announcedLength();
    if (announced > 0 && m_received + data.size() > announced) {
        data.truncate(int(qMax<qint64>(0, announced - m_received)));
        m_partFile->write(data);
        update_log("%s more than the announced %lld bytes", "DownloadManagerHTTP",
                   static_cast<long long>(announced));
        m_stopReason = LongerThanAnnounced;
        return false;
    }
    // What is still to come counts, when the answers told it: a file that cannot
    // fit stops at once, and one that does is never stopped for the margin.
    const QString folder = QFileInfo(m_partFile->fileName()).absolutePath();
    const qint64 room = platform::diskSpace().freeBytes(folder);
    const qint64 toWrite = announced > 0 ? announced - m_received : data.size();
    if (room >= 0 && room - toWrite < freeSpaceMargin(platform::diskSpace().sizeBytes(folder))) {
        update_log("%s %lld bytes left on the disk, stopping", "DownloadManagerHTTP", static_cast<long long>(room));
        m_stopReason = DiskFull;
        return false;
    }
    if (m_partFile->write(data) != data.size()) {
        update_log("%s cannot write %s", "DownloadManagerHTTP",
                   m_partFile->fileName().toUtf8().constData());
        return false;
    }
    m_received += data.size();
    return true;
}

void DownloadManagerHTTP::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    Q_UNUSED(bytesReceived);
    Q_UNUSED(bytesTotal);
    takeData();
}

void DownloadManagerHTTP::dataArrived()
{
    takeData();
}

// Qt reports progress at most every 100 ms and only while data keeps coming, so
// bytes that arrive just before a silence come with readyRead alone: both
// signals lead here, and each takes what the reply holds.
void DownloadManagerHTTP::takeData()
{
    m_timer.stop();
    const Answer answer = judgeAnswer();
    if (answer == Answer::restarted)
        return;
    if (answer == Answer::discarded) {
        m_reply->readAll();
        m_timer.start(kInactivityMs);
        return;
    }
    const qint64 before = m_received;
    if (!appendBuffered()) {
        pause();
        reportWriteFailure();
        return;
    }
    if (m_received != before) {
        const qint64 total = m_expected > 0 ? m_expected : 0; // 0: not known
        update_log("Download Progress: Received=%lld: Total=%lld", static_cast<long long>(m_received),
                   static_cast<long long>(total));
        emit EventDownloadProgress(m_received, total);
    }
    m_timer.start(kInactivityMs);
}

void DownloadManagerHTTP::finished()
{
    update_log("%s ", "DownloadManagerHTTP::finished");
    m_timer.stop();
    const bool failed = m_reply->error() != QNetworkReply::NoError;
    if (!failed) {
        const Answer answer = judgeAnswer();
        if (answer == Answer::restarted)
            return;
        if (answer == Answer::accepted && !appendBuffered()) {
            releaseReply();
            endTransfer();
            reportWriteFailure();
            return;
        }
    }
    if (failed) {
        // Reported by error(); the part file keeps what arrived, for a later offer.
        releaseReply();
        endTransfer();
        return;
    }
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    releaseReply();
    if (m_answer != Answer::accepted) {
        update_log("%s answer %d carries no file", "DownloadManagerHTTP::finished", status);
        endTransfer();
        emit EventDownloadError();
        return;
    }
    m_partFile->close();
    const qint64 onDisk = QFileInfo(m_partFile->fileName()).size();
    if (m_expected > 0 && onDisk != m_expected) {
        // The connection ended before the announced length: not a finished file.
        update_log("%s %lld of %lld bytes", "DownloadManagerHTTP::finished", static_cast<long long>(onDisk),
                   static_cast<long long>(m_expected));
        endTransfer();
        emit EventDownloadError();
        return;
    }
    if (m_received <= 0) {
        endTransfer();
        return;
    }

    // Never replaces a file: one that appeared meanwhile keeps its name.
    const QString partPath = m_partFile->fileName();
    releaseClaim();
    const QString finalPath = freeTargetPath(QFileInfo(m_targetPath).absolutePath(), QFileInfo(m_targetPath).fileName());
    const bool renamed = QFile::rename(partPath, finalPath);
    update_log("%s rename over %d", finalPath.toUtf8().constData(), renamed ? 1 : 0);
    if (!renamed) {
        emit EventDownloadError();
        return;
    }
    QFile::remove(recordPath(partPath));
    delete m_partFile;
    m_partFile = nullptr;
    m_finished = true;
    m_targetPath = finalPath;
    emit EventDownloadFinish(finalPath);
}

// The part file goes back to being anyone's: a later offer of the same file
// continues it. One that an answer left empty holds nothing worth continuing.
void DownloadManagerHTTP::endTransfer()
{
    m_timer.stop();
    if (m_partFile) {
        m_partFile->close();
        const QString path = m_partFile->fileName();
        if (path == m_claimedPart && QFileInfo(path).size() == 0)
            removePart(path);
    }
    releaseClaim();
}

void DownloadManagerHTTP::reportWriteFailure()
{
    emit EventDownloadError();
    if (m_stopReason != 0)
        emit EventDownloadStopped(m_stopReason);
}

void DownloadManagerHTTP::startPartOver()
{
    m_partFile->resize(0);
    QFile::remove(recordPath(m_partFile->fileName()));
    m_validator.clear();
    m_offset = 0;
    m_received = 0;
}

void DownloadManagerHTTP::error(QNetworkReply::NetworkError code)
{
    update_log("%s %d", "DownloadManagerHTTP::error", static_cast<int>(code));
    emit EventDownloadError();
}

void DownloadManagerHTTP::timeout()
{
    update_log("%s timeout", "DownloadManagerHTTP::timeout");
    emit EventDownloadError();
}

void DownloadManagerHTTP::releaseReply()
{
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    if (reply->isRunning())
        reply->abort();
    reply->deleteLater();
}

void DownloadManagerHTTP::pause()
{
    qDebug() << "pause() = " << m_received;
    if (!m_reply)
        return;
    m_timer.stop();
    releaseReply();
    if (m_partFile && m_partFile->isOpen()) {
        m_partFile->flush();
        m_offset = m_partFile->size();
    }
    m_received = 0;
    endTransfer();
}

void DownloadManagerHTTP::resume()
{
    qDebug() << "resume() = " << m_offset;
    if (m_reply || m_finished || m_url.isEmpty())
        return; // running, done, or never started: nothing to resume
    // Asked from the start: while paused, the part file was free for another
    // transfer to continue, finish or start over.
    sendHead();
}

DownloadManager::DownloadManager(QObject *parent) : QObject(parent) {}

void DownloadManager::download(QUrl url)
{
    qDebug() << "DownloadManager::download" << "(" << url.toString() << ")";
    m_url = url;
    m_current = new DownloadManagerHTTP(this);
    connect(m_current, &DownloadManagerHTTP::EventDownloadStart, this, &DownloadManager::Slot_EventDownloadStart);
    connect(m_current, &DownloadManagerHTTP::EventDownloadFinish, this, &DownloadManager::Slot_EventDownloadFinish);
    connect(m_current, &DownloadManagerHTTP::EventDownloadProgress, this,
            &DownloadManager::Slot_EventDownloadProgress);
    connect(m_current, &DownloadManagerHTTP::EventDownloadError, this, &DownloadManager::Slot_EventDownloadError);
    connect(m_current, &DownloadManagerHTTP::EventDownloadStopped, this, &DownloadManager::EventDownloadStopped);
    m_current->download(url);
}

void DownloadManager::pause()
{
    qDebug() << "DownloadManager::pause";
    if (m_current)
        m_current->pause();
}

void DownloadManager::Slot_CancelDownload()
{
    qDebug() << "DownloadManager::pause";
    if (m_current)
        m_current->pause();
}

void DownloadManager::resume()
{
    qDebug() << "DownloadManager::resume";
    if (!m_current)
        return;
    m_current->resume();
    emit EventDownloadStart();
}

void DownloadManager::Slot_EventDownloadStart() { emit EventDownloadStart(); }
void DownloadManager::Slot_EventDownloadFinish(QString file) { emit EventDownloadFinish(file); }
void DownloadManager::Slot_EventDownloadProgress(qint64 read, qint64 total) { emit EventDownloadProgress(read, total); }
void DownloadManager::Slot_EventDownloadError() { emit EventDownloadError(); }
