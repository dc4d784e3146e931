// Drives a modal dialog from inside its own event loop: steps run in order, each
// once its condition holds; a watchdog closes the dialog if the script stalls.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class DialogScript : public QObject
{
public:
    DialogScript(QDialog *dialog, int limitMs = 20000) : mDialog(dialog), mLimitMs(limitMs)
    {
        mTimer.setInterval(20);
        connect(&mTimer, &QTimer::timeout, this, &DialogScript::poll);
    }

    // Adds a step: when `when` holds, `then` runs (once).
    DialogScript &step(const QString &name, std::function<bool()> when, std::function<void()> then)
    {
        mSteps.append({name, std::move(when), std::move(then)});
        return *this;
    }

    void start()
    {
        mClock.start();
        mTimer.start();
    }

    bool finished() const { return mNext == mSteps.size(); }
    // The step the script was waiting for when it gave up, empty when it finished.
    QString stalledAt() const { return finished() ? QString() : mSteps.at(mNext).name; }

private:
    struct Step
    {
        QString name;
        std::function<bool()> when;
        std::function<void()> then;
    };

    void poll()
    {
        while (mNext < mSteps.size() && mSteps.at(mNext).when()) {
            const auto then = mSteps.at(mNext).then;
            ++mNext;
            then();
        }
        if (finished()) {
            mTimer.stop();
        } else if (mClock.elapsed() > mLimitMs) {
            mTimer.stop();
            mDialog->reject();
        }
    }

    QDialog *mDialog;
    int mLimitMs;
    QTimer mTimer;
    QElapsedTimer mClock;
    QList<Step> mSteps;
    int mNext = 0;
};
