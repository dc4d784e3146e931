/*
 * Logs a debug line before and after a blocking stop().
 */
#include "core/workers/ethread.h"
#include "logging/logger.h"

void EThread::stopStarting()
{
    QLOG_DEBUG() << "EThread stop begin\n";
}

void EThread::stopFinished()
{
    QLOG_DEBUG() << "EThread stop over\n";
}
