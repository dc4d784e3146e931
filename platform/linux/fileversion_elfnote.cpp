// Reads the version note our build writes into its executables: an ELF note
// named "Telvano", type 1, whose descriptor holds four 32-bit numbers in the
// file's byte order. Everything read is bounds-checked: any file may be asked.
#include "platform/fileversion.h"

#include <QFile>

#include <cstdint>
#include <cstring>

namespace {

const char kNoteName[] = "Telvano"; // with its terminating zero: 8 bytes
const uint32_t kNoteType = 1;
const uint32_t kSectionNote = 7;    // SHT_NOTE
const uint32_t kSegmentNote = 4;    // PT_NOTE

// Reads ELF fields from bytes it only borrows, so they must outlive it. header() has to succeed
// before version(), because it sets the word size and byte order that every later read depends on.
class Elf
{
public:
    Elf(const uchar *data, qint64 size) : m_data(data), m_size(uint64_t(size)) {}

    bool header()
    {
        // 52 bytes is a whole 32-bit ELF header; the 64-bit one takes 64, which is checked once
        // the class is known.
        if (m_size < 52 || std::memcmp(m_data, "\x7f" "ELF", 4) != 0)
            return false;
        // Byte 4 is the class, 1 for 32-bit and 2 for 64-bit. Byte 5 is the byte order, 1 for
        // little and 2 for big endian.
        m_64 = m_data[4] == 2;
        m_big = m_data[5] == 2;
        if ((m_data[4] != 1 && m_data[4] != 2) || (m_data[5] != 1 && m_data[5] != 2))
            return false;
        return !m_64 || m_size >= 64;
    }

    QString version()
    {
        QString found;
        // Section headers name every note; program headers still do when they were stripped.
        const uint64_t shoff = m_64 ? u64(0x28) : u32(0x20);
        const uint64_t shentsize = u16(m_64 ? 0x3a : 0x2e);
        const uint64_t shnum = u16(m_64 ? 0x3c : 0x30);
        for (uint64_t i = 0; i < shnum && found.isEmpty(); ++i) {
            const uint64_t at = shoff + i * shentsize;
            // The entry size comes from the file, so the full standard entry, 64 or 40 bytes, must
            // fit whatever shentsize says. An entry outside the file is skipped.
            if (!fits(at, m_64 ? 64 : 40) || u32(at + 4) != kSectionNote)
                continue;
            const uint64_t offset = m_64 ? u64(at + 0x18) : u32(at + 0x10);
            const uint64_t size = m_64 ? u64(at + 0x20) : u32(at + 0x14);
            found = notes(offset, size);
        }
        const uint64_t phoff = m_64 ? u64(0x20) : u32(0x1c);
        const uint64_t phentsize = u16(m_64 ? 0x36 : 0x2a);
        const uint64_t phnum = u16(m_64 ? 0x38 : 0x2c);
        // Does nothing when a section already gave a version, as found is then not empty.
        for (uint64_t i = 0; i < phnum && found.isEmpty(); ++i) {
            const uint64_t at = phoff + i * phentsize;
            if (!fits(at, m_64 ? 56 : 32) || u32(at) != kSegmentNote)
                continue;
            const uint64_t offset = m_64 ? u64(at + 0x08) : u32(at + 0x04);
            const uint64_t size = m_64 ? u64(at + 0x20) : u32(at + 0x10);
            found = notes(offset, size);
        }
        return found;
    }

private:
    // Subtracts instead of adding so that huge values cannot wrap. With 100 bytes, at 40 and
    // length 2^64-1, the sum would wrap to 39 and pass, while the comparison with 60 rejects it.
    bool fits(uint64_t at, uint64_t length) const { return at <= m_size && length <= m_size - at; }

    // Gives 0 for a field outside the file, so callers need no error path of their own.
    uint64_t read(uint64_t at, int bytes) const
    {
        if (!fits(at, uint64_t(bytes)))
            return 0;
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            // Takes the most significant byte first: little-endian bytes 34 12 are read from index
            // 1 down to 0 and give 0x1234.
            const int index = m_big ? i : bytes - 1 - i;
            value = (value << 8) | m_data[at + uint64_t(index)];
        }
        return value;
    }
    uint64_t u16(uint64_t at) const { return read(at, 2); }
    uint64_t u32(uint64_t at) const { return read(at, 4); }
    uint64_t u64(uint64_t at) const { return read(at, 8); }

    // Names and descriptors are padded to 4 bytes: 5 becomes 8, and 8 stays 8.
    static uint64_t aligned(uint64_t n) { return (n + 3) & ~uint64_t(3); }

    QString notes(uint64_t offset, uint64_t size) const
    {
        if (!fits(offset, size))
            return QString();
        uint64_t at = offset;
        const uint64_t end = offset + size;
        // 12 bytes are the three numbers that head a note. at never passes end, so the subtraction
        // cannot wrap.
        while (end - at >= 12) {
            const uint64_t namesz = u32(at), descsz = u32(at + 4), type = u32(at + 8);
            const uint64_t name = at + 12;
            const uint64_t desc = name + aligned(namesz);
            // The name is checked first: only then is desc known to be within end, which the
            // second subtraction needs. A note that runs past the end stops the scan.
            if (aligned(namesz) > end - name || aligned(descsz) > end - desc)
                return QString();
            if (type == kNoteType && namesz == sizeof kNoteName &&
                std::memcmp(m_data + name, kNoteName, sizeof kNoteName) == 0 && descsz == 16)
                return QStringLiteral("%1.%2.%3.%4")
                    .arg(u32(desc))
                    .arg(u32(desc + 4))
                    .arg(u32(desc + 8))
                    .arg(u32(desc + 12));
            // A note of ours at 100 has its name at 112 and its descriptor at 120, so the next one
            // starts at 136.
            at = desc + aligned(descsz);
        }
        return QString();
    }

    const uchar *m_data;
    uint64_t m_size;
    bool m_64 = false;
    bool m_big = false;
};

} // namespace

namespace platform {

QString fileVersionOf(const QByteArray &contents)
{
    Elf elf(reinterpret_cast<const uchar *>(contents.constData()), contents.size());
    return elf.header() ? elf.version() : QString();
}

QString fileVersion(const QString &path)
{
    QFile file(path);
    // Also turns away empty files, which cannot be mapped.
    if (!file.open(QIODevice::ReadOnly) || file.size() < 52)
        return QString();
    const qint64 size = file.size();
    const uchar *data = file.map(0, size);
    if (!data)
        return fileVersionOf(file.readAll());
    Elf elf(data, size);
    const QString version = elf.header() ? elf.version() : QString();
    // The version is a QString with its own storage by now, so the mapped bytes are no longer
    // needed.
    file.unmap(const_cast<uchar *>(data));
    return version;
}

} // namespace platform
