// Asks a moderated receiver for permission before a stream the user started:
// a waiting page while the permission link waits for the receiver's decision,
// a result page with the reason when it does not come. Created once and reused.
#pragma once

#include "core/workers/retirer.h"

#include <QDialog>
#include <QString>

class desktop_auth_thread;

namespace Ui {
class DialogRequestMirror;
}

class DialogRequestMirror : public QDialog
{
    Q_OBJECT
public:
    explicit DialogRequestMirror(QWidget *parent = nullptr);
    ~DialogRequestMirror() override;

    // True when the receiver allowed the stream. The permission link then stays
    // connected until the next request or stopAuthThread().
    bool requestMirror(const QString &ip);
    // Asks the permission link to stop and returns at once; it is deleted once it has ended.
    void stopAuthThread();

public slots:
    void onAuthStatus(int status);
    void onRequestPermission(const QString &name);
    void on_btn_mirror_request_clicked();
    void on_btn_close_dialog_clicked();

private:
    Ui::DialogRequestMirror *ui;
    desktop_auth_thread *authThread = nullptr;
    // Stopped links still ending (one may still be connecting); waited for on destruction.
    WorkerRetirer retiring;
    // Numbers the requests: a status still queued from a stopped link is dropped.
    quint64 requestToken = 0;
};
