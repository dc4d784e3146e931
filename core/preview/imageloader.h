// Fetches the receiver's own screen for the preview: asks for "getScreenCap" on
// UDP 48689 every 200 ms, puts the answer's fragments back together and hands
// each complete image, still encoded, to the preview.
#pragma once

#include "core/workers/desktop_thread.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <functional>
#include <optional>

class QUdpSocket;

// Puts the fragments of the receiver's screen answers back together. One
// instance serves the whole process: a fetcher that follows another carries on
// with the state the previous one left. The state has no lock of its own: a
// fetcher claims it for its whole run, so that one started while the previous
// one is still ending waits for it instead of feeding the same buffer.
class ImageReassembly
{
public:
    static constexpr int kHeaderSize = 44;
    static constexpr int kImageType = 1;
    // A frame that grows past this is dropped, whatever its fragments announce.
    static constexpr int kMaxFrameBytes = 16 * 1024 * 1024;

    // Takes one datagram; returns the image it completed, if any.
    std::optional<QByteArray> feed(const QByteArray &datagram);

    static ImageReassembly &shared();

    // Makes the caller the one user of the state; waits while another holds it, for
    // as long as keepWaiting() answers true (asked every 20 ms). false: not claimed.
    bool claim(const std::function<bool()> &keepWaiting);
    // Ends the caller's claim; on the thread that claimed.
    void release();

    // For tests: back to the state of a fresh program.
    void reset();

private:
    void append(const QByteArray &datagram, int offset, int length, int index);

    QByteArray m_buffer;
    int m_lastIndex = 0;      // the index of the last fragment taken in
    bool m_ok = false;        // a frame boundary was seen since the last loss
    bool m_haveFirst = false; // fragment 0 of the frame in progress is in the buffer
    QMutex m_owner;           // held by the fetcher that uses the state
};

class ImageLoader : public desktop_thread
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 48689;
    static constexpr quint32 kRequestIntervalMs = 200;
    static constexpr int kReceiveBufferBytes = 307200;

    explicit ImageLoader(const QString &ip);

    // The 50-byte request datagram.
    static QByteArray request();
    // Complete JPEG data: more than 3 bytes, starting FF D8 and ending FF D9.
    static bool isCompleteJpeg(const QByteArray &data);

signals:
    void imageLoadSuccess(QByteArray image);
    void imageLoadFailed();

protected:
    void run() override;

private:
    QString ip;
};
