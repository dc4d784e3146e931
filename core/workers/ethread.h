// Worker base whose work body is runnable(); see worker_base for the handshake.
#pragma once

#include "core/workers/worker_base.h"

class EThread : public worker_base
{
    Q_OBJECT
public:
    EThread() = default;

protected:
    // The work body; loops while isRunning().
    virtual void runnable() = 0;
    void stopStarting() override;
    void stopFinished() override;

private:
    void workBody() override { runnable(); }
};
