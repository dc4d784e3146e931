// When and how the log file is moved to numbered backups.
#pragma once

#include <QFile>
#include <QIODevice>
#include <QSharedPointer>
#include <QString>

namespace Logging {

// shouldRotate can judge only by what setInitialInfo and includeMessageInCalculation were told;
// rotate itself does not ask it.
class RotationStrategy
{
public:
    virtual ~RotationStrategy();
    virtual void setInitialInfo(const QFile &file) = 0;
    virtual void includeMessageInCalculation(const QString &message) = 0;
    virtual bool shouldRotate() = 0;
    virtual void rotate() = 0;
    virtual QIODevice::OpenMode recommendedOpenModeFlag() = 0;
};
typedef QSharedPointer<RotationStrategy> RotationStrategyPtr;

class NullRotationStrategy : public RotationStrategy
{
public:
    void setInitialInfo(const QFile &) override {}
    void includeMessageInCalculation(const QString &) override {}
    bool shouldRotate() override { return false; }
    void rotate() override {}
    // Nothing here ever shortens the file, so it is to start empty at each opening.
    QIODevice::OpenMode recommendedOpenModeFlag() override { return QIODevice::Truncate; }
};

class SizeRotationStrategy : public RotationStrategy
{
public:
    static const int MaxBackupCount;

    void setInitialInfo(const QFile &file) override;
    void includeMessageInCalculation(const QString &message) override;
    bool shouldRotate() override;
    void rotate() override;
    // Keeps what the file already holds, which setInitialInfo has counted through its size.
    QIODevice::OpenMode recommendedOpenModeFlag() override { return QIODevice::Append; }

    void setMaximumSizeInBytes(qint64 size) { mMaxSizeInBytes = size; }
    void setBackupCount(int backups);
    qint64 currentSize() const { return mCurrentSizeInBytes; }

protected:
    // rotate touches the disk only through these three, so a subclass can replace the file
    // operations.
    virtual bool removeFileAtPath(const QString &path);
    virtual bool fileExistsAtPath(const QString &path);
    virtual bool renameFileFromTo(const QString &from, const QString &to);

private:
    QString backupName(int index) const;

    QString mFileName;
    qint64 mCurrentSizeInBytes = 0;
    // The file may reach this size but not pass it; at 0 the first counted byte is enough to
    // rotate.
    qint64 mMaxSizeInBytes = 0;
    // At 0 rotate deletes the log instead of keeping a backup.
    int mBackupsCount = 0;
};

} // namespace Logging
