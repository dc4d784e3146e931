// Shared blocks as System V segments, each found through a key file in this user's
// private folder: $XDG_RUNTIME_DIR when it is a folder of this user's alone (mode
// 0700), else a folder of our own made with mode 0700 in the temporary folder (or,
// when another user made that one first, in this user's cache folder). Local
// servers listen there too. No other user can put a file or a socket there, so none
// can make a block first or listen under the name. A segment that is not this user's
// (the key of another one can match by chance) is never used. The lock is a flock on
// the key file, which the system gives up when its holder dies.
#include "platform/sharedmemory.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A folder that this user owns and nobody else may enter or list.
bool isPrivateFolder(const QByteArray &path, bool followLink)
{
    struct stat info;
    if ((followLink ? ::stat(path.constData(), &info) : ::lstat(path.constData(), &info)) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// Made here with mode 0700, or taken only when it is already ours alone.
bool madeOrOurs(const QByteArray &path)
{
    return ::mkdir(path.constData(), 0700) == 0 || (errno == EEXIST && isPrivateFolder(path, false));
}

QString findPrivateFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.startsWith('/') && isPrivateFolder(runtime, true))
        return QFile::decodeName(runtime);
    const QString own = QStringLiteral("TelvanoSender-") + QString::number(geteuid());
    const QByteArray shared = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + own);
    if (madeOrOurs(shared))
        return QFile::decodeName(shared);
    // Another user made it first in the shared temporary folder. Every start of this
    // user meets the same, so all of them meet in the home folder instead, where no
    // one else can make a folder.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    const QByteArray home = QFile::encodeName(cache + QLatin1Char('/') + own);
    if (!cache.isEmpty() && QDir().mkpath(cache) && madeOrOurs(home)) {
        qWarning("%s is not this user's alone: the single-instance guard uses %s", shared.constData(),
                 home.constData());
        return QFile::decodeName(home);
    }
    qWarning("No private folder for the single-instance guard (%s and %s are not this user's alone): running "
             "without it",
             shared.constData(), home.constData());
    return QString();
}

QString privateFolder()
{
    static const QString folder = findPrivateFolder();
    return folder;
}

platform::SharedSegment::Result fromErrno()
{
    using R = platform::SharedSegment::Result;
    switch (errno) {
    case EEXIST: return R::alreadyExists;
    case ENOENT: return R::notFound;
    case EACCES:
    case EPERM: return R::denied;
    default: return R::error;
    }
}

class SysvSegment : public platform::SharedSegment
{
public:
    explicit SysvSegment(const QString &keyFile) : m_keyFile(QFile::encodeName(keyFile)) {}
    ~SysvSegment() override
    {
        detach();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    Result create(int size) override
    {
        if (m_data)
            return Result::alreadyExists;
        if (!openKeyFile(O_CREAT))
            return fromErrno();
        const key_t key = ::ftok(m_keyFile.constData(), 'Q');
        const int id = key == -1 ? -1 : ::shmget(key, std::size_t(size), IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0)
            return fromErrno();
        return map(id);
    }

    Result attach() override
    {
        if (m_data)
            return Result::ok;
        if (!openKeyFile(0))
            return fromErrno();
        // Not between another process's last detach and its removal of the block.
        if (!lock())
            return Result::error;
        const key_t key = ::ftok(m_keyFile.constData(), 'Q');
        const int id = key == -1 ? -1 : ::shmget(key, 0, 0600);
        const Result result = id < 0 ? fromErrno() : map(id);
        unlock();
        return result;
    }

    bool lock() override
    {
        if (m_fd < 0)
            return false;
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }
    bool unlock() override { return m_fd >= 0 && ::flock(m_fd, LOCK_UN) == 0; }
    void *data() override { return m_data; }
    int size() const override { return m_size; }

private:
    bool openKeyFile(int flags)
    {
        if (m_fd >= 0)
            return true;
        if (m_keyFile.isEmpty()) {
            errno = ENOENT;
            return false;
        }
        m_fd = ::open(m_keyFile.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | flags, 0600);
        return m_fd >= 0;
    }

    Result map(int id)
    {
        struct shmid_ds info;
        if (::shmctl(id, IPC_STAT, &info) != 0)
            return fromErrno();
        if (info.shm_perm.uid != geteuid() || info.shm_perm.cuid != geteuid())
            return Result::denied;
        void *data = ::shmat(id, nullptr, 0);
        if (data == reinterpret_cast<void *>(-1))
            return fromErrno();
        m_id = id;
        m_data = data;
        m_size = int(info.shm_segsz);
        return Result::ok;
    }

    // The block goes away with its last user.
    void detach()
    {
        if (!m_data)
            return;
        const bool locked = lock();
        ::shmdt(m_data);
        m_data = nullptr;
        struct shmid_ds info;
        if (::shmctl(m_id, IPC_STAT, &info) == 0 && info.shm_nattch == 0)
            ::shmctl(m_id, IPC_RMID, nullptr);
        if (locked)
            unlock();
    }

    QByteArray m_keyFile;
    int m_fd = -1;
    int m_id = -1;
    void *m_data = nullptr;
    int m_size = 0;
};

class SysvSharedMemory : public platform::SharedMemory
{
public:
    std::unique_ptr<platform::SharedSegment> segment(const QString &key) override
    {
        const QString folder = privateFolder();
        return std::make_unique<SysvSegment>(folder.isEmpty() ? QString() : folder + QLatin1Char('/') + key
                                                                                 + QStringLiteral(".shm"));
    }
    QString userScopedName(const QString &key) override
    {
        const QString folder = privateFolder();
        return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + key;
    }
};

} // namespace

QString platform::toString(SharedSegment::Result result)
{
    switch (result) {
    case SharedSegment::Result::ok: return QStringLiteral("ok");
    case SharedSegment::Result::alreadyExists: return QStringLiteral("alreadyExists");
    case SharedSegment::Result::notFound: return QStringLiteral("notFound");
    case SharedSegment::Result::denied: return QStringLiteral("denied");
    case SharedSegment::Result::error: return QStringLiteral("error");
    }
    return QStringLiteral("error");
}

PLATFORM_DEFAULT_BACKEND(platform::SharedMemory, SysvSharedMemory)
