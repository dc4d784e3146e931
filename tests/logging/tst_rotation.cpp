// Size rotation of the log file: when it happens, which backups are kept, and what
// happens when the file system refuses.
#include "capture.h"

#include "logging/destination.h"
#include "logging/rotation.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace Logging;

namespace {

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void put(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// The numbered lines a file holds, e.g. "4,5,6".
QString numbers(const QString &path)
{
    QStringList found;
    for (const QByteArray &line : contents(path).split('\n')) {
        if (!line.isEmpty())
            found << QString::number(line.mid(5).toInt());
    }
    return found.join(QLatin1Char(','));
}

// Renames fail as if the backup were held open by another program.
class StuckRotation : public SizeRotationStrategy
{
public:
    int renameAttempts = 0;

protected:
    bool renameFileFromTo(const QString &, const QString &) override
    {
        ++renameAttempts;
        return false;
    }
};

} // namespace

class TestRotation : public QObject
{
    Q_OBJECT

    QTemporaryDir *mDir = nullptr;
    QString mLog;

private slots:
    void init()
    {
        mDir = new QTemporaryDir;
        // A "%1" in the folder name must not confuse the backup names.
        QVERIFY(QDir(mDir->path()).mkdir(QStringLiteral("logs %1")));
        mLog = mDir->filePath(QStringLiteral("logs %1/TelvanoSender.txt"));
    }
    void cleanup()
    {
        delete mDir;
        mDir = nullptr;
    }

    // Lines of 10 bytes with a limit of 35: the fourth line crosses it and starts a new
    // file, which then counts from zero again. The oldest lines beyond ".2" are gone.
    void crossingLineStartsTheNewFile()
    {
        DestinationPtr file = MakeFileDestination(mLog, true, 35, 2);
        for (int i = 1; i <= 15; ++i)
            file->write(QStringLiteral("line %1").arg(i, 5, 10, QLatin1Char('0')), InfoLevel);
        QCOMPARE(numbers(mLog), QStringLiteral("12,13,14,15"));
        QCOMPARE(numbers(mLog + ".1"), QStringLiteral("8,9,10,11"));
        QCOMPARE(numbers(mLog + ".2"), QStringLiteral("4,5,6,7"));
        QVERIFY(!QFile::exists(mLog + ".3"));
        QCOMPARE(QDir(mDir->filePath(QStringLiteral("logs %1"))).entryList(QDir::Files).size(), 3);
    }

    // The size counts UTF-8 bytes: five 3-byte characters are 15 bytes, not 5.
    void sizeCountsUtf8Bytes()
    {
        DestinationPtr file = MakeFileDestination(mLog, true, 20, 2);
        file->write(QStringLiteral("一二三四五"), InfoLevel);
        QVERIFY(!QFile::exists(mLog + ".1"));
        file->write(QStringLiteral("一二"), InfoLevel);
        QVERIFY(QFile::exists(mLog + ".1"));
        QCOMPARE(QString::fromUtf8(contents(mLog)), QStringLiteral("一二\n"));
    }

    // A file left by the last run just under the program's limit: the first line that
    // pushes it over goes to a fresh file and the old one becomes the first backup.
    void existingFileNearTheLimit()
    {
        {
            QFile old(mLog);
            QVERIFY(old.open(QIODevice::WriteOnly));
            QVERIFY(old.resize(10485760 - 5));
        }
        DestinationPtr file = MakeFileDestination(mLog, true, 10485760, 2);
        file->write(QStringLiteral("12345"), InfoLevel); // exactly at the limit: no rotation
        QVERIFY(!QFile::exists(mLog + ".1"));
        file->write(QStringLiteral("6"), InfoLevel);
        QCOMPARE(QFileInfo(mLog + ".1").size(), qint64(10485760 - 5 + 6));
        QCOMPARE(contents(mLog), QByteArray("6\n"));
    }

    void openModeKeepsOrTruncates_data()
    {
        QTest::addColumn<bool>("rotate");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("size rotation appends") << true << QByteArray("earlier run\nnew\n");
        QTest::newRow("no rotation truncates") << false << QByteArray("new\n");
    }
    void openModeKeepsOrTruncates()
    {
        QFETCH(bool, rotate);
        QFETCH(QByteArray, expected);
        put(mLog, "earlier run\n");
        DestinationPtr file = MakeFileDestination(mLog, rotate, 10485760, 2);
        file->write(QStringLiteral("new"), InfoLevel);
        QCOMPARE(contents(mLog), expected);
    }

    // rotate() with the backups that exist beforehand. "log" is the log file, digits are
    // the backups that hold the former backup of that number; "-" means absent.
    void backupsShift_data()
    {
        QTest::addColumn<int>("backupCount");
        QTest::addColumn<QList<int>>("existing");
        QTest::addColumn<QStringList>("after"); // contents of log, .1, .2, ... in order

        QTest::newRow("two kept, both present") << 2 << QList<int>{1, 2} << QStringList{"-", "log", "1", "-"};
        QTest::newRow("two kept, only .2 present") << 2 << QList<int>{2} << QStringList{"-", "log", "2", "-"};
        QTest::newRow("two kept, only .1 present") << 2 << QList<int>{1} << QStringList{"-", "log", "1", "-"};
        QTest::newRow("two kept, none present") << 2 << QList<int>{} << QStringList{"-", "log", "-", "-"};
        QTest::newRow("one kept") << 1 << QList<int>{1} << QStringList{"-", "log", "-"};
        QTest::newRow("none kept: the log is deleted") << 0 << QList<int>{} << QStringList{"-", "-"};
        QTest::newRow("more than ten asked: ten kept")
            << 12 << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}
            << QStringList{"-", "log", "1", "2", "3", "4", "5", "6", "7", "8", "9", "-"};
    }
    void backupsShift()
    {
        QFETCH(int, backupCount);
        QFETCH(QList<int>, existing);
        QFETCH(QStringList, after);
        put(mLog, "log");
        for (int i : existing)
            put(mLog + QLatin1Char('.') + QString::number(i), QByteArray::number(i));

        SizeRotationStrategy strategy;
        strategy.setBackupCount(backupCount);
        strategy.setInitialInfo(QFile(mLog));
        strategy.rotate();

        for (int i = 0; i < after.size(); ++i) {
            const QString path = i == 0 ? mLog : mLog + QLatin1Char('.') + QString::number(i);
            const QString expected = after[i];
            if (expected == QLatin1String("-"))
                QVERIFY2(!QFile::exists(path), qPrintable(path));
            else
                QCOMPARE(QString::fromLatin1(contents(path)), expected);
        }
    }

    // A backup that cannot be renamed: reported, nothing lost, and the next line tries again.
    void refusedRenameKeepsLogging()
    {
        auto *stuck = new StuckRotation;
        stuck->setMaximumSizeInBytes(10);
        stuck->setBackupCount(2);
        CapturedStream err(STDERR_FILENO);
        {
            FileDestination file(mLog, RotationStrategyPtr(stuck));
            file.write(QStringLiteral("0123456789"), InfoLevel);
            file.write(QStringLiteral("abc"), InfoLevel);
            QCOMPARE(stuck->renameAttempts, 1);
            file.write(QStringLiteral("def"), InfoLevel);
            QCOMPARE(stuck->renameAttempts, 2);
            QVERIFY(file.isValid());
        }
        QCOMPARE(contents(mLog), QByteArray("0123456789\nabc\ndef\n"));
        const QByteArray report = QByteArray("Logger: could not rename log ") + QFile::encodeName(mLog) + " to "
                                  + QFile::encodeName(mLog) + ".1";
        QCOMPARE(err.text(), report + report);
    }
};

QTEST_GUILESS_MAIN(TestRotation)
#include "tst_rotation.moc"
