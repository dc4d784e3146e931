// Records touch frames; available or not as the test says.
#pragma once

#include "platform/touch.h"

#include <QMutex>

namespace platform {

class FakeTouch : public Touch
{
public:
    Result initialize(int maxContacts, const QSize &screen, QString *reason) override;
    Result inject(const QVector<Contact> &contacts) override;

    // unavailable: initialize refuses with this reason.
    void setAvailable(bool available, const QString &reason = QStringLiteral("no touch device"));
    QVector<QVector<Contact>> frames() const;
    int maxContacts() const;
    void clear();

private:
    mutable QMutex mMutex;
    bool mAvailable = true;
    QString mReason;
    int mMaxContacts = 0;
    QVector<QVector<Contact>> mFrames;
};

} // namespace platform
