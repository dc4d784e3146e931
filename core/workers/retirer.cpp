#include "core/workers/retirer.h"

#include "core/workers/worker_base.h"

WorkerRetirer::~WorkerRetirer()
{
    finishAll();
}

void WorkerRetirer::retire(worker_base *worker, QObject *receiver)
{
    if (!worker)
        return;
    if (receiver)
        QObject::disconnect(worker, nullptr, receiver, nullptr);
    // Connected before the request, so that an end right after it is not missed.
    QObject::connect(worker, &worker_base::workFinished, worker, &QObject::deleteLater);
    if (!worker->requestStop()) {
        // Its body had already ended; its own workFinished may have gone by.
        delete worker;
        return;
    }
    m_workers.removeAll(QPointer<worker_base>());
    m_workers.append(worker);
}

void WorkerRetirer::finishAll()
{
    const QList<QPointer<worker_base>> workers = m_workers;
    m_workers.clear();
    for (const QPointer<worker_base> &worker : workers) {
        if (!worker)
            continue;
        worker->stop();
        delete worker.data();
    }
}

int WorkerRetirer::pending() const
{
    int n = 0;
    for (const QPointer<worker_base> &worker : m_workers)
        n += worker ? 1 : 0;
    return n;
}
