/*
 * Completes the reports of earlier crashes from the records they left. finishCrashReports claims
 * each record by renaming it from ".rec" to ".busy", parses it, rebuilds its call stack with
 * finishedCrashReport, and puts the result into the report file and, if wanted, the upload folder.
 * The ".busy" name doubles as a marker: one that is found at the start tells that the previous
 * attempt did not get to its end. CrashInfor picks up the queued copies, so its upload has to
 * start after this work.
 */
#include "app/crashreports.h"
#include "app/crashhandler.h"

#include "platform/symbolizer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstring>
#include <vector>

namespace {

// Must stay identical to the line formatCrashReport writes; a text without it is returned
// unchanged by finishedCrashReport.
const QByteArray kCallStack = QByteArrayLiteral("CallStack:\r\n");

// Reads a record in the order crashhandler.cpp writes it.
class RecordReader
{
public:
    explicit RecordReader(const QByteArray &bytes) : m_bytes(bytes) {}

    // Moves forward only on a match. Near the end mid() returns fewer bytes, so a record that was
    // cut short fails the comparison.
    bool literal(const char *text)
    {
        const int length = int(qstrlen(text));
        if (m_bytes.mid(m_at, length) != text)
            return false;
        m_at += length;
        return true;
    }
    bool peek(const char *text) const { return m_bytes.mid(m_at, int(qstrlen(text))) == text; }
    // Up to the next blank or line end.
    QByteArray word()
    {
        const int start = m_at;
        while (m_at < m_bytes.size() && m_bytes.at(m_at) != ' ' && m_bytes.at(m_at) != '\n')
            ++m_at;
        return m_bytes.mid(start, m_at - start);
    }
    // "<length>:<bytes>"
    bool field(QByteArray *out)
    {
        bool ok = false;
        const int colon = m_bytes.indexOf(':', m_at);
        const int length = colon < 0 ? -1 : m_bytes.mid(m_at, colon - m_at).toInt(&ok);
        // The length is checked against the bytes left after the colon, so a wrong one cannot
        // reach past the end. For "4:main" the colon is at offset 1, the bytes start at 2 and the
        // position moves on by 6.
        if (!ok || length < 0 || length > m_bytes.size() - colon - 1)
            return false;
        *out = m_bytes.mid(colon + 1, length);
        m_at = colon + 1 + length;
        return true;
    }
    bool atEnd() const { return m_at == m_bytes.size(); }

private:
    const QByteArray &m_bytes;
    int m_at = 0;
};

void copyField(char *out, std::size_t size, const QByteArray &text)
{
    // As at the crash: a name of the field's size or more keeps its first size - 1 bytes.
    const std::size_t length = std::min(std::size_t(text.size()), size - 1);
    std::memcpy(out, text.constData(), length);
    out[length] = '\0';
}

bool writeWhole(const QString &path, const QByteArray &bytes)
{
    // QSaveFile writes to a temporary file and replaces the target at commit, so a failure or
    // crash halfway leaves the earlier report intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return false;
    // A report names the program's files and modules: for the user's eyes only.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

// The crash's text in the report file becomes the finished one; a file that lost it
// (or was never written) gets the finished text at its end.
void putIntoReport(const QString &path, const QByteArray &crashText, const QByteArray &finished)
{
    QByteArray content;
    QFile current(path);
    if (current.open(QIODevice::ReadOnly))
        content = current.readAll();
    current.close();
    // Only this crash's own text is replaced, because the file may also hold the report of another
    // crash from the same second. If the file could not be read, content is empty and the finished
    // text becomes all of it.
    const int at = content.indexOf(crashText);
    if (at >= 0)
        content.replace(at, crashText.size(), finished);
    else
        content.append(finished);
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeWhole(path, content);
}

} // namespace

bool parseCrashRecord(const QByteArray &bytes, CrashRecord *record)
{
    RecordReader in(bytes);
    QByteArray value;
    if (!in.literal("TelvanoCrashRecord 1\nlookup "))
        return false;
    const QByteArray lookUp = in.word();
    if ((lookUp != "0" && lookUp != "1") || !in.literal("\nreport ") || !in.field(&value) || !in.literal("\n"))
        return false;
    record->lookUp = lookUp == "1";
    record->reportPath = QFile::decodeName(value);
    // Fields are filled as they are read, so after a false result the record may be partly set and
    // should not be used.
    record->frames.clear();
    while (in.peek("frame ")) {
        in.literal("frame ");
        CrashRecord::Frame frame;
        bool ok = false;
        frame.address = in.word().toULongLong(&ok, 16);
        if (!ok || !in.literal(" "))
            return false;
        const QByteArray buildId = in.word();
        frame.buildId = buildId == "-" ? QByteArray() : QByteArray::fromHex(buildId);
        if (!in.literal(" ") || !in.field(&value) || !in.literal(" "))
            return false;
        frame.modulePath = QFile::decodeName(value);
        if (!in.field(&frame.function) || !in.literal(" ") || !in.field(&frame.moduleName) || !in.literal("\n"))
            return false;
        record->frames << frame;
    }
    // Requiring the end here rejects a record with anything after its text.
    return in.literal("text ") && in.field(&record->text) && in.literal("\n") && in.atEnd();
}

QByteArray finishedCrashReport(const CrashRecord &record)
{
    const int stackAt = record.text.indexOf(kCallStack);
    if (stackAt < 0)
        return record.text;
    const int count = record.frames.size();
    // Starts with one empty symbol per frame, so without a lookup each frame falls back to the
    // name noted at the crash and to "N/A" for file and line.
    QVector<platform::Symbolizer::Symbol> symbols(count);
    if (record.lookUp) {
        QVector<platform::Symbolizer::Address> addresses;
        for (const CrashRecord::Frame &frame : record.frames)
            addresses.append({frame.modulePath, frame.address, frame.buildId});
        setLookingUpSymbols(true);
        // The answer must hold one symbol per address in the same order, since the loop below
        // pairs them with the frames by index.
        symbols = platform::symbolizer().lookup(addresses);
        setLookingUpSymbols(false);
    }
    std::vector<StackFrameInfo> frames(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const CrashRecord::Frame &frame = record.frames.at(i);
        const platform::Symbolizer::Symbol &symbol = symbols.at(i);
        StackFrameInfo &out = frames[std::size_t(i)];
        // The crash's own name, made readable, where the debug information has none.
        QByteArray function = symbol.function.toUtf8();
        if (function.isEmpty() && frame.function != "N/A")
            function = platform::symbolizer().readableName(frame.function).toUtf8();
        if (function.isEmpty())
            function = "N/A";
        copyField(out.functionName, sizeof out.functionName, function);
        copyField(out.moduleName, sizeof out.moduleName, frame.moduleName);
        const bool located = !symbol.file.isEmpty();
        copyField(out.fileName, sizeof out.fileName, located ? symbol.file.toUtf8() : QByteArray("N/A"));
        copyField(out.lineNumber, sizeof out.lineNumber, located ? QByteArray::number(symbol.line) : QByteArray("N/A"));
    }
    // Each frame needs at most 4 * 1023 + 19 = 4111 bytes, and 4096 + 16 = 4112 are reserved, with
    // one more for the terminator. No line is therefore cut, and truncate then drops the unused
    // rest.
    QByteArray stack(count * int(sizeof(StackFrameInfo) + 16) + 1, '\0');
    stack.truncate(int(formatCallStack(frames.data(), count, stack.data(), std::size_t(stack.size()))));
    return record.text.left(stackAt + kCallStack.size()) + stack;
}

void finishCrashReports(const QString &stateFolder, bool queueForUpload)
{
    const QDir records(crashRecordFolder(stateFolder));
    const QStringList names = records.entryList({QStringLiteral("*.rec"), QStringLiteral("*.busy")}, QDir::Files,
                                                QDir::Name);
    for (const QString &name : names) {
        // A record still busy was being finished when that start ended by a crash: no
        // lookups for it this time.
        const bool interrupted = name.endsWith(QLatin1String(".busy"));
        const QString base = QFileInfo(name).completeBaseName();
        const QString busy = records.filePath(base + QStringLiteral(".busy"));
        // QFile::rename does not overwrite an existing file, and it fails when the record has
        // gone, for instance because another running instance claimed it first. Either way the
        // record is passed over.
        if (!interrupted && !QFile::rename(records.filePath(name), busy))
            continue;
        QFile file(busy);
        CrashRecord record;
        const bool whole = file.open(QIODevice::ReadOnly) && parseCrashRecord(file.readAll(), &record);
        file.close();
        if (whole) {
            if (interrupted)
                record.lookUp = false;
            const QByteArray finished = finishedCrashReport(record);
            putIntoReport(record.reportPath, record.text, finished);
            if (queueForUpload) {
                const QString unsent = unsentCrashReportFolder(stateFolder);
                QDir().mkpath(unsent);
                // Named after the record, which is unique for each crash, whereas two crashes of
                // one second share a report file. The ".log" ending is what uploadUnsentReports
                // looks for.
                writeWhole(unsent + QLatin1Char('/') + base + QStringLiteral(".log"), finished);
            }
        }
        // Removes records that could not be parsed as well, so a damaged one is not tried again at
        // every start.
        QFile::remove(busy);
    }
}
