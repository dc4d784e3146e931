/*
 * Tracks the size of one log file in bytes and turns that file into numbered backups.
 * setInitialInfo comes first, as it supplies both the path and the starting count; messages then
 * add to the count, which shouldRotate compares with the limit. rotate leaves the count alone, so
 * setInitialInfo has to run again for the new file.
 */
#include "logging/rotation.h"

#include <cstdio>

namespace Logging {

const int SizeRotationStrategy::MaxBackupCount = 10;

RotationStrategy::~RotationStrategy() = default;

void SizeRotationStrategy::setInitialInfo(const QFile &file)
{
    mFileName = file.fileName();
    mCurrentSizeInBytes = file.size();
}

void SizeRotationStrategy::includeMessageInCalculation(const QString &message)
{
    // UTF-8 bytes, not characters, to match the unit of file.size(): "é" adds 2.
    mCurrentSizeInBytes += message.toUtf8().size();
}

bool SizeRotationStrategy::shouldRotate()
{
    return mCurrentSizeInBytes > mMaxSizeInBytes;
}

void SizeRotationStrategy::setBackupCount(int backups)
{
    mBackupsCount = qMin(backups, MaxBackupCount);
}

// Shifts the backups up by one, dropping the oldest, and makes the log file backup 1.
void SizeRotationStrategy::rotate()
{
    if (!mBackupsCount) {
        if (!removeFileAtPath(mFileName))
            std::fprintf(stderr, "Logger: backup delete failed %s", qPrintable(mFileName));
        return;
    }

    int lastExistingBackupIndex = 0;
    // Stops at the first gap, since nothing beyond it has to move. The last slot is left out: with
    // 3 backups all present the index ends at 2, so .2 replaces .3.
    for (int i = 1; i <= mBackupsCount; ++i) {
        if (fileExistsAtPath(backupName(i)))
            lastExistingBackupIndex = qMin(i, mBackupsCount - 1);
        else
            break;
    }

    // Highest number first, so that no backup is overwritten before it has moved. The target is
    // removed beforehand because QFile::rename refuses an existing one.
    for (int i = lastExistingBackupIndex; i >= 1; --i) {
        const QString oldName = backupName(i);
        const QString newName = backupName(i + 1);
        if (fileExistsAtPath(newName))
            removeFileAtPath(newName);
        if (!renameFileFromTo(oldName, newName))
            std::fprintf(stderr, "Logger: could not rename backup %s to %s", qPrintable(oldName), qPrintable(newName));
    }

    const QString newName = backupName(1);
    if (fileExistsAtPath(newName))
        removeFileAtPath(newName);
    if (!renameFileFromTo(mFileName, newName))
        std::fprintf(stderr, "Logger: could not rename log %s to %s", qPrintable(mFileName), qPrintable(newName));
}

// Appended rather than filled in with arg(): a "%1" in the folder name must stay as it is.
QString SizeRotationStrategy::backupName(int index) const
{
    return mFileName + QLatin1Char('.') + QString::number(index);
}

bool SizeRotationStrategy::removeFileAtPath(const QString &path)
{
    return QFile::remove(path);
}

bool SizeRotationStrategy::fileExistsAtPath(const QString &path)
{
    return QFile::exists(path);
}

bool SizeRotationStrategy::renameFileFromTo(const QString &from, const QString &to)
{
    return QFile::rename(from, to);
}

} // namespace Logging
