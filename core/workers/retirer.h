// Lets an owner on the GUI thread drop a worker without waiting for it: the worker
// is asked to stop, keeps running until its body ends by itself, and is deleted
// when it reports workFinished. At shutdown the owner waits for those still ending
// (a Windows link still says goodbye to its receiver on the way out).
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class worker_base;

class WorkerRetirer
{
public:
    WorkerRetirer() = default;
    // Waits for every worker still ending.
    ~WorkerRetirer();
    WorkerRetirer(const WorkerRetirer &) = delete;
    WorkerRetirer &operator=(const WorkerRetirer &) = delete;

    // Takes the worker over: cuts it off from receiver (its queued signals are old
    // news now), asks it to stop and deletes it once it has ended. Never blocks.
    void retire(worker_base *worker, QObject *receiver);
    // Blocks until every retired worker has ended, and deletes them.
    void finishAll();
    // Workers asked to stop that have not ended yet.
    int pending() const;

private:
    QList<QPointer<worker_base>> m_workers;
};
