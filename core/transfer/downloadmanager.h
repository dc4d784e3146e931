// Downloads one file over HTTP into the user's Downloads folder. The bytes go
// to "<name>.part" first, which outlives a pause, a cut, a cancel or a killed
// program, so that a later transfer of the same file asks the server only for
// the bytes it lacks. "<name>.part.validator" beside it keeps what the first
// answer said of the file (its validator and size), so that the bytes of a file
// that has changed since are never continued.
#pragma once

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;

// One transfer: HEAD for the size and range support, then GET (from the part
// file's end when the server takes ranges).
class DownloadManagerHTTP : public QObject
{
    Q_OBJECT

public:
    explicit DownloadManagerHTTP(QObject *parent = nullptr);
    ~DownloadManagerHTTP() override;

    // The name the URL gives the file: "+" is a blank, percent escapes are UTF-8,
    // and only the text after the last "/" or "\" counts.
    static QString fileNameFromUrl(const QUrl &url);
    // The same name made safe to create in the Downloads folder: no separators,
    // no control or format characters, never "." or "..".
    static QString safeFileName(const QString &name);
    // The name a download of the URL would be saved under now: the safe name,
    // numbered when a file of that name is already there.
    static QString savedFileName(const QUrl &url);

    // Where the finished file goes (empty before the HEAD answer).
    QString targetPath() const { return m_targetPath; }

    static constexpr int kInactivityMs = 5000;
    // What the answer may hold in memory ahead of the part file: a server that
    // sends faster than the disk takes it waits instead of filling the memory.
    static constexpr qint64 kReadBufferBytes = 1024 * 1024;
    // Room a download leaves on a disk of diskBytes (-1: size unknown): it stops
    // before what it still has to write would leave less. An eighth of a small
    // disk, so that there a small file still fits; 256 MiB from 2 GiB on.
    static qint64 freeSpaceMargin(qint64 diskBytes);

    // Why a transfer was stopped by this side (after its EventDownloadError).
    enum StopReason { DiskFull = 1, LongerThanAnnounced = 2 };
    Q_ENUM(StopReason)

signals:
    void EventDownloadStart();
    void EventDownloadProgress(qint64 read, qint64 total);
    void EventDownloadFinish(QString file);
    void EventDownloadError();
    // Follows EventDownloadError when the transfer was stopped for a StopReason.
    void EventDownloadStopped(int reason);

public slots:
    void download(const QUrl &url);
    void pause();
    void resume();

private slots:
    void download();
    void finishedHead();
    void finished();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void dataArrived();
    void error(QNetworkReply::NetworkError code);
    void timeout();

private:
    enum class Answer { pending, accepted, discarded, restarted };

    void sendHead();
    Answer judgeAnswer();
    Answer acceptAnswer();
    bool appendBuffered();
    // The most the file may have: the length the answers announced, 0 when unknown.
    qint64 announcedLength() const;
    // EventDownloadError, with the reason when this side stopped the transfer.
    void reportWriteFailure();
    void takeData();
    void releaseReply();
    void claimTarget();
    void releaseClaim();
    void startPartOver();
    void endTransfer();
    static QString freeTargetPath(const QString &folder, const QString &name);

    QUrl m_url;
    QString m_targetPath;
    QString m_fileName;
    QNetworkAccessManager *m_network = nullptr;
    QNetworkRequest m_request;
    QNetworkReply *m_reply = nullptr;
    QFile *m_partFile = nullptr;
    qint64 m_totalSize = 0;
    bool m_rangesAccepted = false;
    qint64 m_received = 0;
    qint64 m_offset = 0;
    QTimer m_timer;

    // The GET's answer is judged once, on its first bytes: whether they continue
    // the part file, replace it, or are no file at all (an error page).
    Answer m_answer = Answer::pending;
    qint64 m_expected = 0; // whole size the GET announced, 0 when unknown
    bool m_finished = false;
    int m_stopReason = 0; // a StopReason once appending stopped for one
    QString m_claimedPart; // the part file this transfer writes, kept from other transfers
                           // while it runs, free for a later one once it ends or pauses
    QByteArray m_validator; // what the part file's first bytes came with, for If-Range
};

// The facade the main window and the update checker use: one new transfer per
// download, pause and resume of the latest one, and its signals passed on.
class DownloadManager : public QObject
{
    Q_OBJECT

public:
    explicit DownloadManager(QObject *parent = nullptr);

    // The latest transfer, null before the first download.
    DownloadManagerHTTP *currentTransfer() const { return m_current; }

signals:
    void EventDownloadStart();
    void EventDownloadProgress(qint64 read, qint64 total);
    void EventDownloadFinish(QString file);
    void EventDownloadError();
    void EventDownloadStopped(int reason);

public slots:
    void download(QUrl url);
    void pause();
    void resume();
    void Slot_EventDownloadStart();
    void Slot_EventDownloadFinish(QString file);
    void Slot_EventDownloadProgress(qint64 read, qint64 total);
    void Slot_EventDownloadError();
    void Slot_CancelDownload();

private:
    QUrl m_url;
    DownloadManagerHTTP *m_current = nullptr;
};
