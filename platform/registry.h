// How a platform service is reached: one process-wide instance per interface,
// the Linux backend unless a test installed another (usually a fake).
#pragma once

#include <atomic>

namespace platform {

template <class Interface>
class Registry
{
public:
    // The installed backend, or the default one made on first use.
    static Interface &get()
    {
        Interface *current = slot().load();
        return current ? *current : defaultInstance();
    }
    // Installs a backend (not owned); nullptr goes back to the default.
    static void set(Interface *backend) { slot().store(backend); }

private:
    static std::atomic<Interface *> &slot()
    {
        static std::atomic<Interface *> s{nullptr};
        return s;
    }
    static Interface &defaultInstance(); // defined by the Linux backend
};

// Installs a backend for one scope, for tests.
template <class Interface>
class ScopedBackend
{
public:
    explicit ScopedBackend(Interface *backend) { Registry<Interface>::set(backend); }
    ~ScopedBackend() { Registry<Interface>::set(nullptr); }
    ScopedBackend(const ScopedBackend &) = delete;
    ScopedBackend &operator=(const ScopedBackend &) = delete;
};

} // namespace platform

// Defines the default backend of an interface; used once in a Linux backend file.
#define PLATFORM_DEFAULT_BACKEND(Interface, Backend)                                  \
    template <>                                                                       \
    Interface &platform::Registry<Interface>::defaultInstance()                       \
    {                                                                                 \
        static Backend instance;                                                      \
        return instance;                                                              \
    }
