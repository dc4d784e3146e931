// Shared blocks through QSharedMemory, which on Linux is a System V segment found
// through a key file in the temporary folder, locked by a System V semaphore whose
// undo record frees the lock when its holder dies.
#include "platform/sharedmemory.h"

#include <QSharedMemory>

#include <unistd.h>

namespace {

platform::SharedSegment::Result fromError(QSharedMemory::SharedMemoryError error)
{
    using R = platform::SharedSegment::Result;
    switch (error) {
    case QSharedMemory::NoError: return R::ok;
    case QSharedMemory::AlreadyExists: return R::alreadyExists;
    case QSharedMemory::NotFound: return R::notFound;
    case QSharedMemory::PermissionDenied: return R::denied;
    default: return R::error;
    }
}

class SysvSegment : public platform::SharedSegment
{
public:
    explicit SysvSegment(const QString &key) : m_memory(key) {}

    Result create(int size) override
    {
        return m_memory.create(size, QSharedMemory::ReadWrite) ? Result::ok : fromError(m_memory.error());
    }
    Result attach() override
    {
        return m_memory.attach(QSharedMemory::ReadWrite) ? Result::ok : fromError(m_memory.error());
    }
    bool lock() override { return m_memory.lock(); }
    bool unlock() override { return m_memory.unlock(); }
    void *data() override { return m_memory.data(); }
    int size() const override { return m_memory.size(); }

private:
    QSharedMemory m_memory;
};

class SysvSharedMemory : public platform::SharedMemory
{
public:
    std::unique_ptr<platform::SharedSegment> segment(const QString &key) override
    {
        return std::make_unique<SysvSegment>(userScopedName(key));
    }
    // Qt keeps the key files of blocks and the sockets of local servers in the temporary
    // folder, which all users share; the user id in the name keeps users apart.
    QString userScopedName(const QString &key) override
    {
        return key + QLatin1Char('-') + QString::number(geteuid());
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
