// Catches what the code under test writes to a standard stream (by file descriptor),
// for as long as the object lives or until text() is called.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

class CapturedStream
{
public:
    explicit CapturedStream(int fd) : mFd(fd)
    {
        std::fflush(nullptr);
        mFile.open();
        mSaved = dup(mFd);
        dup2(mFile.handle(), mFd);
    }
    ~CapturedStream() { restore(); }

    QByteArray text()
    {
        restore();
        QFile in(mFile.fileName());
        in.open(QIODevice::ReadOnly);
        return in.readAll();
    }

private:
    void restore()
    {
        if (mSaved < 0)
            return;
        std::fflush(nullptr);
        dup2(mSaved, mFd);
        close(mSaved);
        mSaved = -1;
    }

    int mFd;
    int mSaved = -1;
    QTemporaryFile mFile;
};
