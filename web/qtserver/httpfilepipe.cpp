/*
 * Cuts a file's body into parts and moves the whole ones through a pipe. fill lists pages of the
 * mapping and fixed framing text as pieces, hands them to the pipe and moves the cursor by what
 * went in; drain passes them to the connection, and fill adds nothing until the pipe is empty. If
 * the pipe fails, its bytes are read back where possible. The kept mappings are shared with a
 * sweeper thread under one lock; a pipe has no lock of its own. endFile has to come between two
 * files, since fill goes on using the mapping it holds.
 */
#include "web/qtserver/httpfilepipe.h"

#include <chrono>

#include <sys/uio.h>

// With framed parts of 65536 bytes and a file of 70000, the first framing is "10000\r\n" and the
// second, for the 4464 bytes left, "\r\n1170\r\n"; closing then gives the last line end.
void FileCursor::beginPart()
{
    const qint64 size = qMin(partSize, end - offset);
    framing.clear();
    if (lineEndOwed)
        framing.append("\r\n");
    if (framed)
        framing.append(QByteArray::number(size, 16)).append("\r\n");
    lineEndOwed = framed;
    partLeft = size;
}

QByteArray FileCursor::closing()
{
    const bool owed = lineEndOwed;
    lineEndOwed = false;
    return owed ? QByteArray("\r\n") : QByteArray();
}

namespace {
qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

FileMappings::FileMappings(platform::FileSend &calls, int keepMs, int sweepMs)
    : m_calls(calls), m_keepMs(keepMs), m_sweepMs(sweepMs)
{
}

FileMappings::~FileMappings()
{
    {
        // The flag changes under the lock, so the sweeper cannot miss it between its check and its
        // wait. The join comes after the lock is released, because the sweeper needs that lock to
        // leave its wait.
        std::lock_guard<std::mutex> locker(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_sweeper.joinable())
        m_sweeper.join();
    while (!m_kept.empty())
        drop(m_kept.begin());
}

FileMappings &FileMappings::shared()
{
    static FileMappings mappings;
    return mappings;
}

// Needs the lock, or a sweeper already joined. Erasing invalidates iterators into m_kept, so a
// loop goes on from the returned one or stops.
std::vector<FileMappings::Kept>::iterator FileMappings::drop(std::vector<Kept>::iterator it)
{
    m_calls.closeFile(it->file);
    return m_kept.erase(it); // an answer still sending from it keeps it mapped until it ends
}

std::shared_ptr<const FileMapping> FileMappings::map(int file)
{
    platform::FileSend::FileInfo info;
    if (!m_calls.fileInfo(file, &info) || info.size <= 0 || !info.regular)
        return nullptr;
    std::lock_guard<std::mutex> locker(m_lock);
    const qint64 now = steadyMs();
    sweepLocked(now);
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
        // The entry's open descriptor keeps the inode in existence, so its number cannot pass to
        // another file while the entry stays.
        if (it->device != info.device || it->inode != info.inode)
            continue;
        if (it->mapping->size == info.size) {
            it->usedAt = now;
            return it->mapping;
        }
        drop(it); // the file changed its size
        break;
    }
    const char *data = m_calls.mapFile(file, size_t(info.size));
    if (!data)
        return nullptr;
    auto mapping = std::make_shared<const FileMapping>(m_calls, data, info.size);
    const int own = m_calls.duplicate(file);
    if (own < 0)
        return mapping; // used for this answer only: nothing could tell when its file goes
    if (int(m_kept.size()) >= kMost) {
        auto oldest = m_kept.begin();
        for (auto it = m_kept.begin(); it != m_kept.end(); ++it)
            if (it->usedAt < oldest->usedAt)
                oldest = it;
        drop(oldest);
    }
    m_kept.push_back({info.device, info.inode, own, mapping, now});
    if (!m_sweeper.joinable())
        m_sweeper = std::thread([this] { runSweeper(); });
    // A sweeper that found nothing kept waits without a time limit, so it has to be told that
    // there is an entry to watch.
    m_wake.notify_all();
    return mapping;
}

void FileMappings::sweep()
{
    std::lock_guard<std::mutex> locker(m_lock);
    sweepLocked(steadyMs());
}

void FileMappings::sweepLocked(qint64 now)
{
    for (auto it = m_kept.begin(); it != m_kept.end();) {
        platform::FileSend::FileInfo info;
        const bool named = m_calls.fileInfo(it->file, &info) && info.links > 0;
        // A count of 1 is the entry's own reference, and it cannot rise during the sweep, since
        // map copies the entry's pointer under the same lock. The keep time runs from the last map
        // or sweep that saw the mapping used: with 10000 ms, one last seen at 5000 goes at the
        // first sweep from 15000 on.
        if (it->mapping.use_count() > 1)
            it->usedAt = now; // an answer is sending from it
        if (!named || now - it->usedAt >= m_keepMs)
            it = drop(it);
        else
            ++it;
    }
}

void FileMappings::runSweeper()
{
    std::unique_lock<std::mutex> locker(m_lock);
    while (!m_stopping) {
        if (m_kept.empty())
            m_wake.wait(locker);
        else
            m_wake.wait_for(locker, std::chrono::milliseconds(m_sweepMs));
        if (!m_stopping)
            sweepLocked(steadyMs());
    }
}

namespace {
// What goes before a whole part of the usual size, after another part or
// first. The pipe holds it by reference, so it is storage that never changes.
const char kWholePartFraming[] = "\r\n10000\r\n";
const int kLineEnd = 2;
const qint64 kWholePartSize = 0x10000;
const qint64 kPage = 4096;
const int kPipeBytes = 1 << 20;
} // namespace

FilePipe::FilePipe(FileMappings &mappings, platform::FileSend &calls) : m_mappings(mappings), m_calls(calls) {}

FilePipe::~FilePipe()
{
    if (m_readEnd >= 0)
        m_calls.closePipe(m_readEnd, m_writeEnd);
}

// Final for this writer: nothing resets m_off, so fill returns 0 from then on. Closing discards
// what the pipe holds, which is why drain reads it back first.
void FilePipe::turnOff()
{
    if (m_readEnd >= 0)
        m_calls.closePipe(m_readEnd, m_writeEnd);
    m_readEnd = m_writeEnd = -1;
    m_held = 0;
    m_off = true;
    m_mapping.reset();
}

void FilePipe::endFile()
{
    // Left in the pipe, the bytes of a cut answer would go out ahead of the next one. An empty
    // pipe stays open for the next file.
    if (m_held > 0) {
        m_calls.closePipe(m_readEnd, m_writeEnd);
        m_readEnd = m_writeEnd = -1;
        m_held = 0;
    }
    if (m_mapping) {
        // Let go before the sweep: otherwise this reference would keep the mapping alive after its
        // entry is dropped.
        m_mapping.reset();
        m_mappings.sweep(); // a file removed while it was sent goes now, not a sweep later
    }
}

qint64 FilePipe::fill(int file, FileCursor &cursor)
{
    if (m_off || m_held > 0 || !cursor.atPartStart() || cursor.offset % kPage != 0
        || (cursor.framed && cursor.partSize != kWholePartSize))
        return 0;
    if (m_readEnd < 0 && !m_calls.openPipe(kPipeBytes, &m_readEnd, &m_writeEnd, &m_capacity)) {
        turnOff();
        return 0;
    }
    if (!m_mapping && !(m_mapping = m_mappings.map(file))) {
        turnOff();
        return 0;
    }
    // Each piece of framing takes a slot of the pipe, each page of a part another.
    qint64 freeSlots = m_capacity / kPage;
    // A framed part of 65536 bytes takes 1 + 16 = 17 slots, so a capacity of 1 MiB, 256 slots, has
    // room for 15 of them.
    const qint64 partSlots = (cursor.framed ? 1 : 0) + (cursor.partSize + kPage - 1) / kPage;
    // The file may have shrunk since the answer began; no piece may reach beyond the mapping.
    const qint64 end = qMin(cursor.end, m_mapping->size);
    iovec pieces[64];
    bool isFraming[64];
    int count = 0;
    // A copy, because the cursor itself must not move before the pipe has said how much it took.
    bool lineEndOwed = cursor.lineEndOwed;
    for (qint64 offset = cursor.offset; count + 2 <= 64 && freeSlots >= partSlots && end - offset >= cursor.partSize;
         offset += cursor.partSize, freeSlots -= partSlots) {
        if (cursor.framed) {
            // The first part has no line end before it, so its framing starts 2 bytes in: 7 bytes
            // instead of 9.
            const int skip = lineEndOwed ? 0 : kLineEnd;
            pieces[count].iov_base = const_cast<char *>(kWholePartFraming + skip);
            pieces[count].iov_len = sizeof kWholePartFraming - 1 - skip;
            isFraming[count++] = true;
            lineEndOwed = true;
        }
        pieces[count].iov_base = const_cast<char *>(m_mapping->data + offset);
        pieces[count].iov_len = size_t(cursor.partSize);
        isFraming[count++] = false;
    }
    if (count == 0)
        return 0;
    size_t moved = 0;
    if (m_calls.fillPipe(m_writeEnd, pieces, count, &moved) != platform::FileSend::Result::ok || moved == 0) {
        turnOff(); // it is empty here: the parts go the other way
        return 0;
    }
    m_held += qint64(moved);
    // The cursor follows what went in, the very way the other paths move it.
    qint64 left = qint64(moved);
    // The pipe may take less than offered. After 7 + 65536 + 9 + 100 bytes, the cursor stands 100
    // bytes into the second part with 65436 left, and fill declines until that part has been
    // finished another way.
    for (int i = 0; i < count && left > 0; ++i) {
        if (cursor.atPartStart())
            cursor.beginPart();
        const qint64 taken = qMin(left, qint64(pieces[i].iov_len));
        left -= taken;
        if (isFraming[i])
            cursor.tookFraming(taken);
        else
            cursor.tookData(taken);
    }
    return qint64(moved);
}

FilePipe::Drained FilePipe::drain(int connection)
{
    while (m_held > 0) {
        size_t moved = 0;
        const platform::FileSend::Result result = m_calls.emptyPipe(m_readEnd, connection, size_t(m_held), true, &moved);
        if (result == platform::FileSend::Result::ok && moved > 0) {
            m_held -= qint64(moved);
            continue;
        }
        if (result == platform::FileSend::Result::full)
            return Drained::full;
        // Whatever the pipe cannot pass on is read back, to go the ordinary way.
        m_givenBack.resize(int(m_held));
        qint64 got = 0;
        while (got < m_held) {
            if (m_calls.readPipe(m_readEnd, m_givenBack.data() + got, size_t(m_held - got), &moved)
                    != platform::FileSend::Result::ok
                || moved == 0)
                break;
            got += qint64(moved);
        }
        // The cursor is already past these bytes, so a shorter run would leave a gap in the body.
        const bool whole = got == m_held;
        turnOff();
        if (!whole) {
            m_givenBack.clear();
            return Drained::lost;
        }
        return Drained::gaveBack;
    }
    return Drained::all;
}

QByteArray FilePipe::takeGivenBack()
{
    QByteArray bytes;
    bytes.swap(m_givenBack);
    return bytes;
}
