#include "platform/threads.h"

#include <csignal>
#include <pthread.h>

namespace {

void *runBody(void *arg)
{
    auto *body = static_cast<std::function<void()> *>(arg);
    (*body)();
    delete body;
    return nullptr;
}

class PthreadThreads : public platform::Threads
{
public:
    bool startDetached(std::function<void()> body, int *error) override
    {
        auto *heapBody = new std::function<void()>(std::move(body));
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // The new thread inherits this mask: a write to a closed pipe or socket
        // then fails with EPIPE instead of ending the process.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        pthread_t id;
        int rc = pthread_create(&id, &attr, runBody, heapBody);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            delete heapBody;
            *error = rc;
            return false;
        }
        return true;
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::Threads, PthreadThreads)
