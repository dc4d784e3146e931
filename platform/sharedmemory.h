// A small block of memory that processes of the same user share under a text key,
// with a lock that serialises its users across processes. The single-instance guard
// keeps its primary mark in one.
#pragma once

#include "platform/registry.h"

#include <QString>

#include <memory>

namespace platform {

class SharedSegment
{
public:
    enum class Result { ok, alreadyExists, notFound, denied, error };

    virtual ~SharedSegment() = default;
    // Makes a new zero-filled block of the size; alreadyExists when one has the key.
    virtual Result create(int size) = 0;
    // Joins the block that another process made.
    virtual Result attach() = 0;
    // Lock held across processes; a holder that dies gives it up with its process.
    virtual bool lock() = 0;
    virtual bool unlock() = 0;
    // The block's bytes while created or attached, else nullptr.
    virtual void *data() = 0;
    virtual int size() const = 0;
};

QString toString(SharedSegment::Result result);

class SharedMemory
{
public:
    virtual ~SharedMemory() = default;
    // A handle on this user's block of that key; nothing is created or attached yet. The
    // block goes away when its last handle is gone.
    virtual std::unique_ptr<SharedSegment> segment(const QString &key) = 0;
    // The name under which this user's processes meet for a key (a local server's name,
    // a path in a folder of this user's alone): like named objects of one Windows
    // session, other users' programs can neither see nor take it. Empty when this user
    // has no such folder.
    virtual QString userScopedName(const QString &key) = 0;
};

inline SharedMemory &sharedMemory() { return Registry<SharedMemory>::get(); }

} // namespace platform
