/*
 * Keeps one stop-flag pointer per thread; nested scopes save and restore it, so they must end in
 * reverse order on their own thread.
 */
#include "platform/threadstop.h"

namespace platform {

namespace {
thread_local const std::atomic<int> *tStopFlag = nullptr;
}

ThreadStop::ThreadStop(const std::atomic<int> *flag) : m_previous(tStopFlag)
{
    tStopFlag = flag;
}

ThreadStop::~ThreadStop()
{
    tStopFlag = m_previous;
}

bool threadStopRequested()
{
    return tStopFlag && tStopFlag->load() != 0;
}

} // namespace platform
