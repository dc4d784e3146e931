// Downloads against nginx (real ranges) and a Python server with odd answers:
// the bytes on disk, the Range and If-Range headers sent, resume after a pause,
// a cancel, a cut and a killed program, the part files that must start over
// (another file's, a changed file's), the answers that must start over or fail,
// the inactivity timer, cancelling, names from URLs, names that are never
// reused, and answers that never end.
#include "core/transfer/downloadmanager.h"
#include "platform/fake/fake_diskspace.h"

#include "procmemory.h"
#include "servers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

using namespace transfertest;

namespace {

// What a facade reported, with the time of each report.
struct Recorder
{
    // Has to be created before download() is called, because the start is reported during that
    // call: wholeFile reads starts == 1 right after it, with no event loop in between.
    explicit Recorder(DownloadManager *manager)
    {
        // Started before the connections, since elapsed() of a timer that was not started has no
        // defined value.
        clock.start();
        QObject::connect(manager, &DownloadManager::EventDownloadStart, [this] { ++starts; });
        // The pair holds bytes so far and the total, both for the whole file. A transfer continued
        // at 300 of 1000 bytes reports (301 or more, 1000), not a count out of the remaining 700.
        QObject::connect(manager, &DownloadManager::EventDownloadProgress, [this](qint64 read, qint64 total) {
            progress.append({read, total});
            lastProgressAt = clock.elapsed();
        });
        QObject::connect(manager, &DownloadManager::EventDownloadFinish, [this](QString file) {
            finished.append(file);
        });
        QObject::connect(manager, &DownloadManager::EventDownloadError, [this] {
            // The post-increment lets just the first error take the snapshot. Later errors raise
            // the count and leave the recorded times alone.
            if (errors++ == 0) {
                firstErrorAt = clock.elapsed();
                // Copied here because a transfer may go on after an error and move lastProgressAt
                // further. silenceIsAnErrorButTheTransferGoesOn needs the time of the last bytes
                // before the silence.
                progressBeforeError = lastProgressAt;
                finishedBeforeError = finished.size();
            }
        });
    }

    QElapsedTimer clock;
    int starts = 0;
    int errors = 0;
    QVector<QPair<qint64, qint64>> progress;
    QStringList finished;
    // Milliseconds on clock; -1 means that no progress has come yet, which 0 could not tell from a
    // report in the first millisecond.
    qint64 lastProgressAt = -1;
    qint64 firstErrorAt = -1;
    // Stays -1 when the first error came before any progress, so a test that measures from it
    // checks for >= 0 first.
    qint64 progressBeforeError = -1;
    int finishedBeforeError = 0;
};

// init() deletes the files in this folder before each test, so the program has to run with a
// download location of its own.
QString downloads()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

// QVERIFY returns from this helper alone: a failed open marks the test as failed, but the calling
// test function runs on. The bytes are flushed when file goes out of scope, so a caller can use
// the file at once.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Gives 0 for a file that does not exist as well as for an empty one, so polling may begin before
// the file is there. The QFileInfo is new on each call and holds no size from an earlier one.
qint64 sizeOf(const QString &path)
{
    return QFileInfo(path).size();
}

// What the program keeps beside a part file of what its first answer said.
void writeRecord(const QString &partPath, const QByteArray &validator, qint64 size)
{
    // One line per known fact. Validator "5f0-3e8" (with its quotes) and size 1000 give the lines:
    // validator "5f0-3e8", then size 1000. An empty validator leaves out the first line
    // altogether, as for a server that named none.
    writeFile(partPath + QStringLiteral(".validator"),
              (validator.isEmpty() ? QByteArray() : "validator " + validator + '\n') + "size "
                  + QByteArray::number(size) + '\n');
}

// Neither the part file nor what is kept beside it.
bool partGone(const QString &target)
{
    // Checks both files, as a record left without its part file could be taken for that of a later
    // part file of the same name.
    return !QFileInfo::exists(target + QStringLiteral(".part"))
           && !QFileInfo::exists(target + QStringLiteral(".part.validator"));
}

// The GET lines of nginx's access log for one path, as their Range values.
QStringList nginxRanges(const Nginx &nginx, const QString &method, const QString &uri)
{
    // A line such as GET /small.bin "bytes=300-" 206 - splits at the spaces into method, path,
    // quoted range, status and If-Range. A request without Range is logged as "-" and comes back
    // as a bare dash. The log runs on through all tests, so callers mostly look at the last entry.
    QStringList ranges;
    for (const QString &line : nginx.requests()) {
        const QStringList parts = line.split(QLatin1Char(' '));
        // value() gives an empty string for a field that is not there, so a short line is passed
        // over instead of read out of bounds.
        if (parts.value(0) == method && parts.value(1) == uri)
            ranges.append(parts.value(2).remove(QLatin1Char('"')));
    }
    return ranges;
}

// The If-Range values of the same requests, "-" where none was sent (nginx
// writes a quote as \x22).
QStringList nginxIfRanges(const Nginx &nginx, const QString &method, const QString &uri)
{
    // If-Range is the last field of the log line and may hold spaces itself when it is a date, so
    // all fields from the fifth on are joined again. A logged \x225f0-3e8\x22 comes back as
    // "5f0-3e8" with plain quotes.
    QStringList values;
    for (const QString &line : nginx.requests()) {
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts.value(0) == method && parts.value(1) == uri)
            values.append(parts.mid(4).join(QLatin1Char(' ')).replace(QLatin1String("\\x22"), QLatin1String("\"")));
    }
    return values;
}

QStringList pythonRanges(const PythonServer &server, const QString &method)
{
    // Takes the whole log of the server whatever the path, so a test that compares the full list
    // starts a server of its own. A JSON null, for a request without Range, becomes "-", the same
    // mark nginxRanges gives.
    QStringList ranges;
    for (const QJsonObject &request : server.requests()) {
        if (request.value(QStringLiteral("method")).toString() == method)
            ranges.append(request.value(QStringLiteral("range")).isNull()
                              ? QStringLiteral("-")
                              : request.value(QStringLiteral("range")).toString());
    }
    return ranges;
}

// Handed to oddserver.py as its argument and used again for the expected content, so both sides
// agree on the length. Half of it, 50000, is where the "early" answers break off.
const int kOddSize = 100000;
// A small disk, empty: all of it is free.
const qint64 kSmallDisk = qint64(200) << 20;

} // namespace

// Qt Test runs the private slots in the order they are declared, and that order matters: the logs
// of m_nginx and m_odd are shared and never emptied, so a check for exactly one request holds just
// for the first test that fetches that path. A new test that uses small.bin or m_odd belongs after
// the ones that count.
class TestDownload : public QObject
{
    Q_OBJECT

private slots:
    // A failed QVERIFY here keeps the test functions from running, so they may take both servers
    // for granted.
    void initTestCase()
    {
        QVERIFY(m_nginx.start());
        m_nginx.put(QStringLiteral("small.bin"), content(1000));
        m_nginx.put(QStringLiteral("kib.bin"), content(1024));
        // At the default rate of 64 KiB per second, these 256 KiB take about four seconds, which
        // leaves time to stop a transfer between 32 KiB and the end.
        m_nginx.put(QStringLiteral("slow/big.bin"), content(256 * 1024));
        QVERIFY(m_odd.start(QStringLiteral("tests/core/transfer/oddserver.py"), {QString::number(kOddSize)}));
    }

    // Runs before each data row too, not just before each function. A part file or finished file
    // left by the row before would otherwise change the range asked for or push the new file to a
    // numbered name.
    void init()
    {
        QDir dir(downloads());
        dir.mkpath(QStringLiteral("."));
        // Hidden files are included, as a name from a URL may begin with a dot.
        for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden))
            dir.remove(name);
    }

    void namesFromUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        // Two decodings at once: "+" turns into a space, and the three escaped bytes are the UTF-8
        // form of one character.
        QTest::newRow("plus and UTF-8") << "http://h/files/Bild+1%E4%B8%AD.jpg" << QStringLiteral("Bild 1中.jpg");
        QTest::newRow("plain") << "http://h/a/b/report.pdf" << "report.pdf";
        // The escapes are decoded before the name is cut at the slashes: ..%2F..%2Fetc%2Fpasswd
        // becomes ../../etc/passwd, of which the last piece remains. Cutting first would leave
        // slashes in the name and let it point out of the download folder.
        QTest::newRow("encoded slash") << "http://h/x/..%2F..%2Fetc%2Fpasswd" << "passwd";
        QTest::newRow("encoded backslash") << "http://h/x/dir%5Cevil.txt" << "evil.txt";
        // A name that is empty or made of dots alone names no file, so these rows expect the
        // stand-by name "download".
        QTest::newRow("dot dot") << "http://h/x/%2E%2E" << "download";
        QTest::newRow("dot") << "http://h/x/." << "download";
        QTest::newRow("nothing after the slash") << "http://h/x/" << "download";
        // The name ends at the NUL, so the ".exe" behind it is dropped and not joined on.
        QTest::newRow("NUL cuts") << "http://h/x/name.txt%00.exe" << "name.txt";
        QTest::newRow("control characters") << "http://h/x/a%0Ab%0D%09c.txt" << "abc.txt";
        // The bytes C2 85 and C2 9B are U+0085 and U+009B, control characters above the ASCII
        // range that a test for codes below 32 would let through.
        QTest::newRow("C1 controls") << "http://h/x/a%C2%85b%C2%9Bc.txt" << "abc.txt";
        QTest::newRow("line and paragraph separators") << "http://h/x/a%E2%80%A8b%E2%80%A9c.txt" << "abc.txt";
        // U+202E would show the rest of the name reversed and U+200B shows nothing, so both are
        // taken out while the visible letters keep their order.
        QTest::newRow("right-to-left override, zero-width space") << "http://h/x/%E2%80%AEtxt.exe%E2%80%8B" << "txt.exe";
        // F3 A0 80 81 is U+E0001, a surrogate pair in a QString. The filter has to judge the whole
        // code point, as neither half alone is a format character; the next row makes sure that
        // other pairs are kept.
        QTest::newRow("format character beyond 16 bits") << "http://h/x/a%F3%A0%80%81b.txt" << "ab.txt";
        QTest::newRow("letters beyond 16 bits stay") << "http://h/x/%F0%9F%98%80.png" << QStringLiteral("😀.png");
    }

    void namesFromUrls()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        // The same two steps in order: decode and cut the URL's last piece, then clean the name.
        // Both are static, so no server or manager is needed.
        QCOMPARE(DownloadManagerHTTP::safeFileName(DownloadManagerHTTP::fileNameFromUrl(QUrl(url))), name);
    }

    void decodedNameOnDisk()
    {
        // nginx takes "+" literally; the name on disk is the decoded one.
        m_nginx.put(QStringLiteral("Bild+1中.jpg"), content(700));
        DownloadManager manager;
        Recorder rec(&manager);
        // The escaped path has to reach the server with its "+" untouched. If the request were
        // built from the decoded name, nginx would look for a file with a space and answer 404.
        manager.download(QUrl(m_nginx.url(QStringLiteral("Bild+1%E4%B8%AD.jpg"))));
        QTRY_COMPARE_WITH_TIMEOUT(rec.finished.size(), 1, 10000);
        QCOMPARE(rec.finished.first(), downloads() + QStringLiteral("/Bild 1中.jpg"));
        QCOMPARE(fileSha256(rec.finished.first()), sha256(content(700)));
        QVERIFY(!QFileInfo::exists(rec.finished.first() + QStringLiteral(".part")));
    }

    void wholeFile()
    {
        DownloadManager manager;
        Recorder rec(&manager);
        manager.download(QUrl(m_nginx.url(QStringLiteral("small.bin"))));
        // Checked without waiting: the start is reported before download() returns, ahead of any
        // answer from the server.
        QCOMPARE(rec.starts, 1);
        QTRY_COMPARE_WITH_TIMEOUT(rec.finished.size(), 1, 10000);
        QCOMPARE(rec.errors, 0);
        QCOMPARE(rec.finished.first(), downloads() + QStringLiteral("/small.bin"));
        QCOMPARE(fileSha256(rec.finished.first()), sha256(content(1000)));
        // Holds because no earlier test asks for small.bin; the log is not emptied between tests.
        QCOMPARE(nginxRanges(m_nginx, QStringLiteral("HEAD"), QStringLiteral("/small.bin")).size(), 1);
        // A fresh download sends a Range as well, from byte 0, so the same request form serves new
        // and continued files.
        QCOMPARE(nginxRanges(m_nginx, QStringLiteral("GET"), QStringLiteral("/small.bin")).last(),
                 QStringLiteral("bytes=0-"));
        QVERIFY(!rec.progress.isEmpty());
        QCOMPARE(rec.progress.last(), qMakePair(qint64(1000), qint64(1000)));
    }

    // A part file left behind, against a file of 1000 bytes, with what was kept
    // beside it of the answer that began it.
    void leftPartFile_data()
    {
        QTest::addColumn<int>("partSize");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<QByteArray>("validator");
        QTest::addColumn<qint64>("recordedSize");
        QTest::addColumn<QString>("range");
        // The one row that continues: the part is shorter than the file, a record exists and its
        // size agrees. The other rows each break one of these conditions, or name another
        // validator, and expect a start from byte 0.
        QTest::newRow("continues, same size") << 300 << true << QByteArray() << qint64(1000) << "bytes=300-";
        QTest::newRow("nothing kept beside it") << 300 << false << QByteArray() << qint64(0) << "bytes=0-";
        QTest::newRow("another size") << 300 << true << QByteArray() << qint64(2000) << "bytes=0-";
        // The size agrees here, so the start from 0 can come from the validator alone. Its second
        // half, hex 3e8, is 1000, the right size; the first half does not fit the time at which
        // the file was put.
        QTest::newRow("another validator") << 300 << true << QByteArray("\"5f0-3e8\"") << qint64(1000) << "bytes=0-";
        // With nothing left to fetch, a continued request would be bytes=1000-, which lies past
        // the last byte, 999. The whole file is fetched again instead.
        QTest::newRow("as long as the file") << 1000 << true << QByteArray() << qint64(1000) << "bytes=0-";
        QTest::newRow("longer than the file") << 1500 << true << QByteArray() << qint64(1000) << "bytes=0-";
    }

    void leftPartFile()
    {
        QFETCH(int, partSize);
        QFETCH(bool, recorded);
        QFETCH(QByteArray, validator);
        QFETCH(qint64, recordedSize);
        QFETCH(QString, range);
        // The right first bytes where they fit, foreign bytes beyond.
        QByteArray part = content(1000).left(partSize);
        // For partSize 1500, left() yields 1000 bytes and 500 X are added; for 300 nothing is
        // added. Any X that survived would show in the hash of the finished file.
        part.append(QByteArray(partSize - part.size(), 'X'));
        writeFile(downloads() + QStringLiteral("/small.bin.part"), part);
        if (recorded)
            writeRecord(downloads() + QStringLiteral("/small.bin.part"), validator, recordedSize);

        DownloadManager manager;
        Recorder rec(&manager);
        manager.download(QUrl(m_nginx.url(QStringLiteral("small.bin"))));
        QTRY_COMPARE_WITH_TIMEOUT(rec.finished.size(), 1, 10000);
        QCOMPARE(nginxRanges(m_nginx, QStringLiteral("GET"), QStringLiteral("/small.bin")).last(), range);
        QCOMPARE(fileSha256(rec.finished.first()), sha256(content(1000)));
        QCOMPARE(rec.finished.first(), downloads() + QStringLiteral("/small.bin"));
        QVERIFY(partGone(rec.finished.first()));
        // The bytes already on disk count as progress, so the first report of the continued row
        // must lie above 300, and that of the others above 0.
        const qint64 from = range == QLatin1String("bytes=300-") ? 300 : 0;
        for (const auto &p : rec.progress) {
            QVERIFY2(p.first > from, "progress counts from the start of the file");
            QCOMPARE(p.second, qint64(1000));
        }
    }

    void pauseAndResume()
    {
        DownloadManager manager;
        Recorder rec(&manager);
        const QString part = downloads() + QStringLiteral("/big.bin.part");
        manager.download(QUrl(m_nginx.url(QStringLiteral("slow/big.bin"))));
        // Waits for 32 KiB, an eighth of the file, so that the stop falls clearly inside the
        // transfer.
        QTRY_VERIFY_WITH_TIMEOUT(!rec.progress.isEmpty() && rec.progress.last().first >= 32 * 1024, 15000);
        manager.Slot_CancelDownload();
        // Read straight after the cancel, with no event loop between: what was received must be in
        // the file by the time the call returns. The same size 700 ms later shows that nothing was
        // written after it.
        const qint64 kept = sizeOf(part);
        QVERIFY(kept >= 32 * 1024);
        QVERIFY(kept < 256 * 1024);
        QTest::qWait(700);
        QCOMPARE(rec.finished.size(), 0);
        QCOMPARE(rec.errors, 0);
        QCOMPARE(sizeOf(part), kept);

        manager.resume();
        // A resume counts as a start of its own, reported again before the call returns.
        QCOMPARE(rec.starts, 2);
        QTRY_COMPARE_WITH_TIMEOUT(rec.finished.size(), 1, 20000);
        QCOMPARE(rec.errors, 0);
        QCOMPARE(nginxRanges(m_nginx, QStringLiteral("GET"), QStringLiteral("/slow/big.bin")).last(),
                 QStringLiteral("bytes=%1-").arg(kept));
        // The validator of the first answer goes along as If-Range, so the server sends the whole
        // file if it has changed. The leading quote marks a strong ETag; a weak one would begin
        // with W/.
        QVERIFY(nginxIfRanges(m_nginx, QStringLiteral("GET"), QStringLiteral("/slow/big.bin")).last().startsWith('"'));
        QCOMPARE(fileSha256(rec.finished.first()), sha256(content(256 * 1024)));
        QVERIFY(partGone(rec.finished.first()));
    }

    // A transfer that ends half-way frees its part file: the receiver's next
    // offer of the same file continues it and finishes at the file's own name,
    // unless the file changed meanwhile (another file's tail is never appended).
    void laterOfferOfTheSameFile_data()
    {
        QTest::addColumn<bool>("cut"); // the server stops, else the user cancels
        QTest::addColumn<bool>("changed");
        QTest::newRow("cancelled") << false << false;
        QTest::newRow("server stopped") << true << false;
        QTest::newRow("cancelled, file changed") << false << true;
        QTest::newRow("server stopped, file changed") << true << true;
    }

    // Unlike pauseAndResume, this goes through a second download() and not resume(), so the part
    // file has to be found again by its name and judged by the record beside it.
    void laterOfferOfTheSameFile()
    {
        QFETCH(bool, cut);
        QFETCH(bool, changed);
        const int size = 256 * 1024;
        const QByteArray first = content(size);
        // Byte i is (i + 7) % 251, which differs from i % 251 at every place. With the size
        // unchanged, the validator alone can tell the two files apart, and one kept byte of the
        // first would spoil the hash.
        const QByteArray second = content(size + 7).mid(7); // as long, other bytes
        const QString uri = QStringLiteral("/slow/offer.bin");
        const QString target = downloads() + QStringLiteral("/offer.bin");
        // Dated an hour back so that the later put() surely gives another modification time, and
        // with it another ETag, however fast the test runs.
        m_nginx.put(uri.mid(1), first, QDateTime::currentDateTimeUtc().addSecs(-3600));

        DownloadManager manager;
        Recorder rec(&manager);
        manager.download(QUrl(m_nginx.url(uri.mid(1))));
        QTRY_VERIFY_WITH_TIMEOUT(!rec.progress.isEmpty() && rec.progress.last().first >= 32 * 1024, 15000);
        if (cut) {
            m_nginx.stop();
            QTRY_VERIFY_WITH_TIMEOUT(rec.errors > 0, 10000);
            // Takes a free port anew, so the URL is built again for the second download. The
            // folder under www/ stays as it was, and so do the files served from it.
            QVERIFY(m_nginx.start());
        } else {
            manager.Slot_CancelDownload();
        }
        const qint64 kept = sizeOf(target + QStringLiteral(".part"));
        QVERIFY(kept >= 32 * 1024);
        QVERIFY(kept < size);
        if (changed)
            m_nginx.put(uri.mid(1), second, QDateTime::currentDateTimeUtc());

        // The cut has already been counted as an error, so the second transfer is measured against
        // this count and not against 0.
        const int errorsBefore = rec.errors;
        manager.download(QUrl(m_nginx.url(uri.mid(1))));
        QTRY_COMPARE_WITH_TIMEOUT(rec.finished.size(), 1, 20000);
        QCOMPARE(rec.errors, errorsBefore);
        QCOMPARE(rec.finished.first(), target);
        QCOMPARE(fileSha256(target), sha256(changed ? second : first));
        QCOMPARE(nginxRanges(m_nginx, QStringLiteral("GET"), uri).last(),
                 changed ? QStringLiteral("bytes=0-") : QStringLiteral("bytes=%1-").arg(kept));
        // A continued range is asked for only as long as the file is the one its first bytes came from.
        const QString ifRange = nginxIfRanges(m_nginx, QStringLiteral("GET"), uri).last();
        QVERIFY2(changed ? ifRange == QLatin1String("-") : ifRange.startsWith('"'), qPrintable(ifRange));
        QVERIFY(partGone(target));
        // The listing rules out a numbered copy such as "offer (1).bin" as well as a leftover part
        // file or record.
        QCOMPARE(QDir(downloads()).entryList(QDir::Files | QDir::Hidden), QStringList{"offer.bin"});
    }

    // From a server that names no validator, a part file is continued only
    // while the file keeps the size its first answer gave.
    void laterOfferWithoutValidator_data()
    {
        QTest::addColumn<int>("laterSize");
        QTest::addColumn<QString>("range");
        // The early answer leaves 50000 of 100000 bytes, so the same size continues at
        // bytes=50000-. With 120000 bytes the recorded size no longer fits, and the row below
        // starts at 0.
        QTest::newRow("same size") << kOddSize << QStringLiteral("bytes=%1-").arg(kOddSize / 2);
        QTest::newRow("other size") << kOddSize + 20000 << QStringLiteral("bytes=0-");
    }

    void laterOfferWithoutValidator()
    {
        QFETCH(int, laterSize);
        QFETCH(QString, range);
        const QString target = downloads() + QStringLiteral("/file.bin");
        DownloadManager manager;
        Recorder rec(&manager);
        PythonServer cutting;
        // The first offer and the later one come from two servers, each with a log of its own, so
        // the list of GETs checked at the end holds the second transfer alone.
        QVERIFY(cutting.start(QStringLiteral("tests/core/transfer/oddserver.py"), {QString::number(kOddSize)}));
        manager.download(QUrl(cutting.url(QStringLiteral("early/file.bin"))));
        QTRY_VERIFY_WITH_TIMEOUT(rec.errors > 0, 15000);
        QCOMPARE(sizeOf(target + QStringLiteral(".part")), qint64(kOddSize / 2));

        PythonServer later;
        QVERIFY(later.start(QStringLiteral("tests/core/transfer/oddserver.py"), {QString::number(laterSize)}));
        const int errorsBefore = rec.errors;
        manager.download(QUrl(later.url(QStringLiteral("ranges/file.bin"))));
        QTRY_COMPARE_WITH_TIMEOUT(rec.finished.size(), 1, 15000);
        QCOMPARE(rec.errors, errorsBefore);
        QCOMPARE(rec.finished.first(), target);
        QCOMPARE(pythonRanges(later, QStringLiteral("GET")), QStringList{range});
        // Covers the HEAD too. Without a validator there is nothing to put into If-Range, and the
        // recorded size has to do the whole check.
        for (const QJsonObject &request : later.requests())
            QVERIFY(request.value(QStringLiteral("ifrange")).isNull());
        QCOMPARE(fileSha256(target), sha256(content(laterSize)));
        QVERIFY(partGone(target));
    }

    void resumeAfterKill()
    {
        const QString url = m_nginx.url(QStringLiteral("slow/big.bin"));
        const QString part = downloads() + QStringLiteral("/big.bin.part");
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Starts this same program again; main() sees the option and downloads instead of testing.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child-download"), url});
        QVERIFY(child.waitForStarted(5000));
        // The child's signals cannot be seen from here, so the growing part file tells how far it
        // is.
        QTRY_VERIFY_WITH_TIMEOUT(sizeOf(part) >= 32 * 1024, 15000);
        // SIGKILL gives the child no chance to flush, run destructors or write a record. Whatever
        // the next transfer needs has to be on disk already while the bytes come in.
        child.kill();
        QVERIFY(child.waitForFinished(5000));
        const qint64 kept = sizeOf(part);
        QVERIFY(kept < 256 * 1024);

        DownloadManager manager;
        Recorder rec(&manager);
        manager.download(QUrl(url));
        QTRY_COMPARE_WITH_TIMEOUT(rec.finished.size(), 1, 20000);
        QCOMPARE(nginxRanges(m_nginx, QStringLiteral("GET"), QStringLiteral("/slow/big.bin")).last(),
                 QStringLiteral("bytes=%1-").arg(kept));
        QCOMPARE(fileSha256(rec.finished.first()), sha256(content(256 * 1024)));
        // Shows that the bytes of the killed program are counted in and not fetched again.
        QVERIFY(rec.progress.first().first > kept);
    }

    void oddAnswers_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("finishes");
        QTest::addColumn<QStringList>("getRanges"); // "-" for a GET without Range
        QTest::addColumn<qint64>("partAfter");      // size of the part file left, -1 for none
        QTest::newRow("Accept-Ranges none") << "norange" << true << QStringList{"-"} << qint64(-1);
        // The answer carries the whole file although bytes from 300 were asked for. It has to
        // replace the 300 bytes on disk; appended to them, it would give 100300 bytes and a wrong
        // hash.
        QTest::newRow("200 to a Range") << "ignorerange" << true << QStringList{"bytes=300-"} << qint64(-1);
        // A partial answer that begins at another place cannot be joined to the part file, so a
        // second GET without Range follows and the transfer still finishes.
        QTest::newRow("206 from elsewhere") << "badrange" << true << QStringList{"bytes=300-", "-"} << qint64(-1);
        // Continued from 300 and cut at byte 50000 of the file. The part file keeps what came,
        // ready for a later offer.
        QTest::newRow("closed early") << "early" << false << QStringList{"bytes=300-"} << qint64(kOddSize / 2);
        QTest::newRow("404") << "missing" << false << QStringList{"-"} << qint64(-1);
        QTest::newRow("500") << "broken" << false << QStringList{"-"} << qint64(-1);
        // Unlike the two rows above, the earlier 300 bytes stay: a GET that fails says nothing
        // against them.
        QTest::newRow("500 to the GET") << "getfails" << false << QStringList{"bytes=300-"} << qint64(300);
    }

    // Each starts with the right first 300 bytes in the part file, from a file
    // of the same size.
    void oddAnswers()
    {
        QFETCH(QString, path);
        QFETCH(bool, finishes);
        QFETCH(QStringList, getRanges);
        QFETCH(qint64, partAfter);
        PythonServer server;
        QVERIFY(server.start(QStringLiteral("tests/core/transfer/oddserver.py"), {QString::number(kOddSize)}));
        const QString target = downloads() + QStringLiteral("/file.bin");
        writeFile(target + QStringLiteral(".part"), content(kOddSize).left(300));
        // Recorded without a validator and with the matching size, so the part file qualifies for
        // continuing and the server's answer decides the rest.
        writeRecord(target + QStringLiteral(".part"), QByteArray(), kOddSize);

        DownloadManager manager;
        Recorder rec(&manager);
        manager.download(QUrl(server.url(path + QStringLiteral("/file.bin"))));
        QTRY_VERIFY_WITH_TIMEOUT(rec.finished.size() + rec.errors > 0, 15000);
        QTest::qWait(300); // nothing more may follow
        // The whole list is compared, so a repeated or missing request fails the row even when the
        // file comes out right.
        QCOMPARE(pythonRanges(server, QStringLiteral("GET")), getRanges);
        if (finishes) {
            QCOMPARE(rec.errors, 0);
            QCOMPARE(rec.finished, QStringList{target});
            QCOMPARE(fileSha256(target), sha256(content(kOddSize)));
            QVERIFY(partGone(target));
        } else {
            QVERIFY(rec.errors > 0);
            QCOMPARE(rec.finished.size(), 0);
            QVERIFY(!QFileInfo::exists(target));
            if (partAfter < 0) // an answer without the file leaves no empty part file
                QVERIFY(partGone(target));
            else
                QCOMPARE(sizeOf(target + QStringLiteral(".part")), partAfter);
        }
    }

    void endlessAnswers_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("reason");
        QTest::addColumn<qint64>("most"); // what the part file may hold at the stop
        // The stop has to come before the free space falls below the margin, so the part file may
        // hold at most 200 MiB less the margin for a disk of that size.
        QTest::newRow("no length anywhere: the disk's margin")
            << "endless" << int(DownloadManagerHTTP::DiskFull)
            << kSmallDisk - DownloadManagerHTTP::freeSpaceMargin(kSmallDisk);
        QTest::newRow("more than the HEAD announced") << "overlong" << int(DownloadManagerHTTP::LongerThanAnnounced)
                                                      << qint64(kOddSize);
    }

    // Answers without a length of their own that go on and on: the transfer stops by
    // itself and says why, keeping only its read buffer in memory meanwhile.
    void endlessAnswers()
    {
        QFETCH(QString, path);
        QFETCH(int, reason);
        QFETCH(qint64, most);
        PythonServer server;
        QVERIFY(server.start(QStringLiteral("tests/core/transfer/oddserver.py"), {QString::number(kOddSize)}));
        platform::FakeDiskSpace disk;
        disk.capacity = kSmallDisk;
        // Declared after disk and before manager. Destruction runs the other way round, so the
        // manager is gone before the replacement ends, and the disk outlives both.
        platform::ScopedBackend<platform::DiskSpace> useDisk(&disk);
        DownloadManager manager;
        Recorder rec(&manager);
        QList<int> reasons;
        connect(&manager, &DownloadManager::EventDownloadStopped, this, [&reasons](int r) { reasons << r; });
        // VmHWM is the highest resident size so far. Without the reset, a peak from an earlier
        // test would count as growth of this one.
        QVERIFY(procmemory::resetPeak());
        const qint64 before = procmemory::mib("VmRSS:");
        manager.download(QUrl(server.url(path + QStringLiteral("/file.bin"))));
        QTRY_VERIFY_WITH_TIMEOUT(rec.errors + rec.finished.size() > 0, 60000);
        const qint64 grown = procmemory::mib("VmHWM:") - before;
        QTest::qWait(300); // nothing more may follow
        const qint64 part = sizeOf(downloads() + QStringLiteral("/file.bin.part"));
        qInfo("%s: stopped with %lld bytes in the part file, memory peak %lld MiB above the start", qPrintable(path),
              part, grown);
        QCOMPARE(rec.finished.size(), 0);
        QCOMPARE(rec.errors, 1);
        QCOMPARE(reasons, QList<int>{reason});
        // More than 0 shows that bytes were really taken before the stop, and not that the
        // transfer was refused at once.
        QVERIFY(part > 0 && part <= most);
        // A sanitized build holds up to 256 MiB of freed memory back (its quarantine).
        QVERIFY2(grown < (kSanitized ? 48 + 256 : 48), qPrintable(QString::number(grown)));
    }

    // On a small disk the margin is small too, and what a file still has to
    // bring decides: one that fits is taken whole, one that cannot fit stops
    // before its first byte, whatever the margin left while it arrived.
    void smallDisks_data()
    {
        QTest::addColumn<QString>("path"); // of nginx
        // For the second row this is 262144 * 11 / 10 = 288358 bytes. The file itself would fit
        // and leave 26214 bytes, which is less than the margin.
        QTest::addColumn<qint64>("disk");
        QTest::addColumn<bool>("taken");
        QTest::newRow("1 KiB with 200 MiB free") << "kib.bin" << kSmallDisk << true;
        // 256 KiB that come slowly, in pieces: the first ones would fit.
        QTest::newRow("a file that would leave less than the margin")
            << "slow/big.bin" << qint64(256 * 1024) * 11 / 10 << false;
    }
    void smallDisks()
    {
        QFETCH(QString, path);
        QFETCH(qint64, disk);
        QFETCH(bool, taken);
        const QString url = m_nginx.url(path);
        platform::FakeDiskSpace fake;
        fake.capacity = disk;
        platform::ScopedBackend<platform::DiskSpace> useDisk(&fake);
        DownloadManager manager;
        Recorder rec(&manager);
        QList<int> reasons;
        connect(&manager, &DownloadManager::EventDownloadStopped, this, [&reasons](int r) { reasons << r; });
        manager.download(QUrl(url));
        QTRY_VERIFY_WITH_TIMEOUT(rec.errors + rec.finished.size() > 0, 20000);
        const QString target = downloads() + QLatin1Char('/') + QUrl(url).fileName();
        if (taken) {
            QCOMPARE(rec.errors, 0);
            QCOMPARE(rec.finished, QStringList{target});
            // The size is fixed at 1024 since kib.bin is the one row that is taken; another such
            // row needs its own expected content.
            QCOMPARE(fileSha256(target), sha256(content(1024)));
        } else {
            QCOMPARE(rec.finished.size(), 0);
            QCOMPARE(reasons, QList<int>{DownloadManagerHTTP::DiskFull});
            // Not a single byte may have been written. sizeOf() also gives 0 when no part file was
            // made, so both outcomes pass.
            QCOMPARE(sizeOf(target + QStringLiteral(".part")), qint64(0));
        }
    }

    // Why a transfer stopped belongs to that transfer: a later one on the same
    // object that fails for want of a write gives no reason.
    void stopReasonIsNotCarriedOver()
    {
        PythonServer odd;
        // Started before the limit below is set: a child process inherits resource limits, and the
        // server writes a log of its own.
        QVERIFY(odd.start(QStringLiteral("tests/core/transfer/oddserver.py"), {QString::number(kOddSize)}));
        // Used directly, without DownloadManager, so that both transfers surely run on one object
        // and a leftover reason would show.
        DownloadManagerHTTP transfer;
        QList<int> reasons;
        int errors = 0;
        connect(&transfer, &DownloadManagerHTTP::EventDownloadStopped, this, [&reasons](int r) { reasons << r; });
        connect(&transfer, &DownloadManagerHTTP::EventDownloadError, this, [&errors] { ++errors; });
        transfer.download(QUrl(odd.url(QStringLiteral("overlong/first.bin"))));
        QTRY_COMPARE_WITH_TIMEOUT(errors, 1, 20000);
        QCOMPARE(reasons, QList<int>{DownloadManagerHTTP::LongerThanAnnounced});

        // Files of this process may not grow past 16 KiB for a while: the part
        // file's writes fail (and tell so, rather than raise SIGXFSZ).
        rlimit before = {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
        // The default action of SIGXFSZ ends the process. Ignored, it lets write() fail with an
        // error that the transfer can report.
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        // Lowers the soft limit alone. The hard limit stays as it was, because a process without
        // privileges could not raise it again afterwards.
        small.rlim_cur = 16 * 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        bool limited = true;
        // Called once after the failed transfer and once more by the guard; the flag turns the
        // second call into nothing.
        const auto lift = [&] {
            if (limited)
                setrlimit(RLIMIT_FSIZE, &before);
            limited = false;
        };
        // A failing QCOMPARE returns from the function at once. The guard restores limit and
        // signal handler on that way out too, or later tests would fail on their own writes.
        const auto guard = qScopeGuard([&] {
            lift();
            ::signal(SIGXFSZ, oldHandler);
        });
        transfer.download(QUrl(odd.url(QStringLiteral("plain/second.bin"))));
        QTRY_COMPARE_WITH_TIMEOUT(errors, 2, 20000);
        lift();
        QTest::qWait(200); // nothing more may follow
        // Still the single entry of the first transfer: the second raised an error but added no
        // reason.
        QCOMPARE(reasons, QList<int>{DownloadManagerHTTP::LongerThanAnnounced});
        QVERIFY(transfer.targetPath().endsWith(QStringLiteral("/second.bin")));
    }

    // Pins down that an empty file ends without a finish and without an error, and leaves nothing
    // on disk. As no signal marks the end, the test waits for the GET in the log and then one
    // second more.
    void emptyBody()
    {
        DownloadManager manager;
        Recorder rec(&manager);
        manager.download(QUrl(m_odd.url(QStringLiteral("empty/zero.bin"))));
        // m_odd is used here for the first time since it was started, so its log may be counted
        // from zero.
        QTRY_COMPARE_WITH_TIMEOUT(pythonRanges(m_odd, QStringLiteral("GET")).size(), 1, 10000);
        QTest::qWait(1000);
        QCOMPARE(rec.finished.size(), 0);
        QCOMPARE(rec.errors, 0);
        QVERIFY(!QFileInfo::exists(downloads() + QStringLiteral("/zero.bin")));
        QVERIFY(partGone(downloads() + QStringLiteral("/zero.bin")));
    }

    void silenceIsAnErrorButTheTransferGoesOn()
    {
        DownloadManager manager;
        Recorder rec(&manager);
        manager.download(QUrl(m_odd.url(QStringLiteral("stall/slow.bin"))));
        QTRY_COMPARE_WITH_TIMEOUT(rec.errors, 1, 15000);
        // Makes sure that bytes came before the silence; with -1 the difference below would be
        // meaningless.
        QVERIFY(rec.progressBeforeError >= 0);
        QCOMPARE(rec.finishedBeforeError, 0);
        // Measured from the last bytes before the silence, with the timer's margin.
        QVERIFY2(rec.firstErrorAt - rec.progressBeforeError >= 4900,
                 qPrintable(QString::number(rec.firstErrorAt - rec.progressBeforeError)));
        // The error did not end the transfer: the same download, with no resume() in between,
        // still brings the whole file.
        QTRY_COMPARE_WITH_TIMEOUT(rec.finished.size(), 1, 15000);
        QCOMPARE(fileSha256(rec.finished.first()), sha256(content(kOddSize)));
    }

    void cancelWhileAskingForTheSize()
    {
        PythonServer server;
        QVERIFY(server.start(QStringLiteral("tests/core/transfer/oddserver.py"), {QString::number(kOddSize)}));
        DownloadManager manager;
        Recorder rec(&manager);
        manager.download(QUrl(server.url(QStringLiteral("slowhead/late.bin"))));
        // The size request is in the server's log but not yet answered, which is the state the
        // cancel has to hit.
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 5000);
        manager.Slot_CancelDownload();
        // Leaves time for the late answer to arrive. If it were still acted upon, a GET and a part
        // file would show up below.
        QTest::qWait(2500);
        QCOMPARE(pythonRanges(server, QStringLiteral("GET")).size(), 0);
        QCOMPARE(QDir(downloads()).entryList(QDir::Files).size(), 0);
        QCOMPARE(rec.errors, 0);
        QCOMPARE(rec.finished.size(), 0);

        // Resuming after that asks for the size again and fetches the file.
        manager.resume();
        QTRY_COMPARE_WITH_TIMEOUT(rec.finished.size(), 1, 10000);
        QCOMPARE(fileSha256(rec.finished.first()), sha256(content(kOddSize)));
    }

    void onlyWebUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("file") << "file:///etc/hostname";
        QTest::newRow("ftp") << "ftp://127.0.0.1/x.bin";
        QTest::newRow("no scheme") << "x.bin";
    }

    void onlyWebUrls()
    {
        QFETCH(QString, url);
        DownloadManager manager;
        Recorder rec(&manager);
        manager.download(QUrl(url));
        // Even a URL that is refused reports a start first, so a listener sees a start before the
        // error as with other downloads.
        QCOMPARE(rec.starts, 1);
        QTRY_COMPARE_WITH_TIMEOUT(rec.errors, 1, 5000);
        manager.resume(); // nothing to resume
        QTest::qWait(200);
        // The resume after a refused URL must neither repeat the error nor begin a transfer.
        QCOMPARE(rec.errors, 1);
        QCOMPARE(rec.finished.size(), 0);
        QCOMPARE(QDir(downloads()).entryList(QDir::Files).size(), 0);
    }

    // The three calls have to do nothing on a manager that was given no URL, with no start
    // reported and no crash.
    void noTransferNothingHappens()
    {
        DownloadManager manager;
        Recorder rec(&manager);
        manager.pause();
        manager.resume();
        manager.Slot_CancelDownload();
        QCOMPARE(rec.starts, 0);
    }

    void namesAreNeverReused()
    {
        const QString keep = downloads() + QStringLiteral("/big.bin");
        // Takes the plain name in advance, so both downloads have to move on to numbered ones.
        writeFile(keep, "older file");
        DownloadManager manager;
        Recorder rec(&manager);
        // Two at once of the same name: neither mixes its bytes into the other.
        manager.download(QUrl(m_nginx.url(QStringLiteral("slow/big.bin"))));
        // Begun while the first is still running and has no finished file yet. The second must
        // therefore steer clear of names in use by a transfer as well as of those on disk.
        manager.download(QUrl(m_nginx.url(QStringLiteral("slow/big.bin"))));
        QTRY_COMPARE_WITH_TIMEOUT(rec.finished.size(), 2, 30000);
        QCOMPARE(rec.errors, 0);
        QStringList got = rec.finished;
        // Which of the two ends first is not fixed, so the names are sorted before they are
        // compared.
        got.sort();
        QCOMPARE(got, (QStringList{downloads() + QStringLiteral("/big (1).bin"),
                                   downloads() + QStringLiteral("/big (2).bin")}));
        for (const QString &file : got)
            QCOMPARE(fileSha256(file), sha256(content(256 * 1024)));
        QCOMPARE(fileSha256(keep), sha256("older file"));
    }

private:
    Nginx m_nginx;
    // Used by the tests that need no log of their own. Tests that compare the complete list of
    // GETs start a separate server.
    PythonServer m_odd;
};

int main(int argc, char **argv)
{
    // The program that resumeAfterKill kills half-way through a download.
    if (argc == 3 && qstrcmp(argv[1], "--child-download") == 0) {
        // Handled before qExec(), which would reject the unknown option. Nothing here quits the
        // event loop, so the child runs until it is killed, even once its download is done.
        QCoreApplication app(argc, argv);
        DownloadManager manager;
        manager.download(QUrl(QString::fromLocal8Bit(argv[2])));
        return app.exec();
    }
    QCoreApplication app(argc, argv);
    TestDownload test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_download.moc"
