// How far a served file's body has gone, and the quick way for its whole
// parts: a pipe of the writer's own, filled from a mapping of the file and
// emptied into the connection, two calls for a dozen parts instead of two for
// each. The mappings are shared by every writer of the process.
#pragma once

#include "platform/filesend.h"

#include <QByteArray>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Where a file's body stands: the one record of what has been handed to the
// kernel, whichever way the bytes went (socket queue, sendfile, pipe). Every
// way moves it through beginPart, tookFraming and tookData, so another way
// can carry on from exactly there.
struct FileCursor
{
    qint64 offset = 0;    // the next byte of the file not handed on yet
    qint64 end = 0;       // the file's size when the answer began: the bytes before it are owed
    qint64 partSize = 1;  // a part's data, but for the last part
    bool framed = false;  // parts go as chunks
    qint64 partLeft = 0;  // of the part begun, data bytes not handed on yet
    QByteArray framing;   // owed before the part's next data byte: the line end before it, its size line
    bool lineEndOwed = false; // the part begun still owes its closing line end

    bool atPartStart() const { return partLeft == 0 && framing.isEmpty(); }
    bool atEnd() const { return atPartStart() && offset >= end; }
    // The next part, at most partSize of what is left before end.
    void beginPart();
    void tookFraming(qint64 n) { framing.remove(0, int(n)); }
    void tookData(qint64 n)
    {
        offset += n;
        partLeft -= n;
    }
    // What ends the body after the last part: its line end, once.
    QByteArray closing();
};

// A file mapped whole for reading; unmapped when its last user lets go.
struct FileMapping
{
    FileMapping(platform::FileSend &calls, const char *data, qint64 size) : calls(calls), data(data), size(size) {}
    ~FileMapping() { calls.unmapFile(data, size_t(size)); }
    FileMapping(const FileMapping &) = delete;
    FileMapping &operator=(const FileMapping &) = delete;
    platform::FileSend &calls;
    const char *const data;
    const qint64 size;
};

// The mappings kept for the next answers of the same files: mapping a file
// and unmapping it again for every answer cost more than sending it. One goes
// once no answer has used it for its keep time, and as soon as its file has
// no name left (removed, or replaced by a rename), so that it never holds a
// deleted file's space for long; a sweeper thread looks every sweep time.
class FileMappings
{
public:
    static const int kMost = 8;
    static const int kKeepMs = 10000;
    static const int kSweepMs = 1000;

    explicit FileMappings(platform::FileSend &calls = platform::fileSend(), int keepMs = kKeepMs,
                          int sweepMs = kSweepMs);
    ~FileMappings();
    FileMappings(const FileMappings &) = delete;
    FileMappings &operator=(const FileMappings &) = delete;

    // The one the handlers share.
    static FileMappings &shared();

    // The whole of an open regular file mapped, or nullptr.
    std::shared_ptr<const FileMapping> map(int file);
    // Lets go of what has been unused for the keep time or lost its name.
    void sweep();

private:
    struct Kept
    {
        uint64_t device;
        uint64_t inode;
        int file; // a descriptor of its own, to see the file's names go
        std::shared_ptr<const FileMapping> mapping;
        qint64 usedAt;
    };
    void sweepLocked(qint64 now);
    std::vector<Kept>::iterator drop(std::vector<Kept>::iterator it);
    void runSweeper();

    platform::FileSend &m_calls;
    const int m_keepMs;
    const int m_sweepMs;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<Kept> m_kept;
    bool m_stopping = false;
    std::thread m_sweeper;
};

// One writer's pipe. Bytes in it go before any other; when it cannot be
// made, filled or emptied, it gives back what it holds and is not used again,
// and the caller sends the rest another way from the cursor.
class FilePipe
{
public:
    explicit FilePipe(FileMappings &mappings, platform::FileSend &calls = platform::fileSend());
    ~FilePipe();
    FilePipe(const FilePipe &) = delete;
    FilePipe &operator=(const FilePipe &) = delete;

    bool usable() const { return !m_off; }
    qint64 held() const { return m_held; }
    // Puts the whole parts that follow the cursor into the pipe, moving the
    // cursor past what went in: the bytes taken, 0 when none can go this way.
    qint64 fill(int file, FileCursor &cursor);

    enum class Drained {
        all,      // the pipe is empty
        full,     // the connection takes no more now
        gaveBack, // the pipe failed: takeGivenBack holds its bytes, to go before any other
        lost      // the pipe failed and its bytes could not be read back
    };
    Drained drain(int connection);
    QByteArray takeGivenBack();
    // The file is done with: its mapping is let go, and whatever the pipe
    // still holds of a cut answer with it.
    void endFile();

private:
    void turnOff();

    FileMappings &m_mappings;
    platform::FileSend &m_calls;
    int m_readEnd = -1;
    int m_writeEnd = -1;
    int64_t m_capacity = 0;
    qint64 m_held = 0;
    bool m_off = false;
    std::shared_ptr<const FileMapping> m_mapping;
    QByteArray m_givenBack;
};
