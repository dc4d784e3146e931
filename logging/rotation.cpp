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

    const QString logNamePattern = mFileName + QStringLiteral(".%1");
    int lastExistingBackupIndex = 0;
    for (int i = 1; i <= mBackupsCount; ++i) {
        const QString backupFileName = logNamePattern.arg(i);
        if (fileExistsAtPath(backupFileName))
            lastExistingBackupIndex = qMin(i, mBackupsCount - 1);
        else
            break;
    }

    for (int i = lastExistingBackupIndex; i >= 1; --i) {
        const QString oldName = logNamePattern.arg(i);
        const QString newName = logNamePattern.arg(i + 1);
        removeFileAtPath(newName);
        if (!renameFileFromTo(oldName, newName))
            std::fprintf(stderr, "Logger: could not rename backup %s to %s", qPrintable(oldName), qPrintable(newName));
    }

    const QString newName = logNamePattern.arg(1);
    if (fileExistsAtPath(newName))
        removeFileAtPath(newName);
    if (!renameFileFromTo(mFileName, newName))
        std::fprintf(stderr, "Logger: could not rename log %s to %s", qPrintable(mFileName), qPrintable(newName));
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
