// Worker base whose work body is run(); see worker_base for the handshake.
#pragma once

#include "core/workers/worker_base.h"

class desktop_thread : public worker_base
{
    Q_OBJECT
public:
    desktop_thread() = default;

protected:
    // The work body; loops while isRunning(). Never started as a QThread of its own.
    void run() override = 0;

private:
    void workBody() override { run(); }
};
