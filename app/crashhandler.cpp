/*
 * Turns a fatal signal into three files: a minidump, a readable report, and a record from which
 * the next start finishes that report. installCrashHandler has to run first, in normal context,
 * because it copies the folder names and the UTC offset into static storage. At a crash,
 * crashHandler writes the dump, then writeCrashLog walks the stack, formats the text and stores
 * the report and the record. Static arrays carry the frames between those steps, so the path needs
 * no allocation of its own.
 */
#include "app/crashhandler.h"

#include "platform/minidump.h"
#include "platform/stackwalk.h"

#include <QFile>
#include <QStandardPaths>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char kCrashReportVersion[] = TELVANO_VERSION;

namespace {

constexpr int kMaxFrames = 64;
// A SIGSEGV less than this many bytes from the stack pointer, on either side, counts as a stack
// overflow; at exactly 65536 bytes it is an access violation.
constexpr std::uintptr_t kOverflowReach = 64 * 1024;

constexpr std::uint32_t kAccessViolation = 0xC0000005;
constexpr std::uint32_t kInPageError = 0xC0000006;
constexpr std::uint32_t kMisalignment = 0x80000002;
constexpr std::uint32_t kBreakpoint = 0x80000003;
constexpr std::uint32_t kIllegalInstruction = 0xC000001D;
constexpr std::uint32_t kStackOverflow = 0xC00000FD;
constexpr std::uint32_t kFatalAppExit = 0x40000015;
constexpr std::uint32_t kIntDivideByZero = 0xC0000094;
constexpr std::uint32_t kIntOverflow = 0xC0000095;
constexpr std::uint32_t kFltDivideByZero = 0xC000008E;
constexpr std::uint32_t kFltInexact = 0xC000008F;
constexpr std::uint32_t kFltInvalid = 0xC0000090;
constexpr std::uint32_t kFltOverflow = 0xC0000091;
constexpr std::uint32_t kFltUnderflow = 0xC0000093;

// Set once by installCrashHandler, read by the handler.
char stateFolder[2048];
char reportFolder[2100];
char recordFolder[2200];
// Seconds east of UTC, worked out at installation because localtime_r may take locks and read time
// zone files, which a signal handler must not do.
long utcOffset = 0;
std::atomic<int> lookingUpSymbols{0};

// Entry i here and entry i of origins describe the same frame: getCallStack fills both and
// writeCrashRecord reads both by one index. Static storage keeps these 256 KiB off the stack,
// which may be exhausted when the handler runs.
StackFrameInfo frames[kMaxFrames];
platform::FrameOrigin origins[kMaxFrames];
// A frame's line takes at most four names of 1023 bytes plus 19 bytes of punctuation, 4111 in all,
// so 4200 a frame is enough; the 512 are for the header lines.
char reportText[kMaxFrames * 4200 + 512];

// A bounded text builder over a caller's buffer.
class Text
{
public:
    Text(char *buffer, std::size_t size) : m_buffer(buffer), m_size(size) { m_buffer[0] = '\0'; }
    Text &operator<<(const char *text)
    {
        // One byte stays reserved for the terminator, so text that does not fit is cut silently
        // and length() stays at or below size - 1.
        while (*text && m_length + 1 < m_size)
            m_buffer[m_length++] = *text++;
        m_buffer[m_length] = '\0';
        return *this;
    }
    std::size_t length() const { return m_length; }

private:
    char *m_buffer;
    std::size_t m_size;
    std::size_t m_length = 0;
};

// Collects digits from the lowest up, pads them to eight and copies them out reversed: 0x1A
// becomes "0000001A", while a large 64-bit value takes up to 16 digits. A short buffer keeps the
// leading digits.
void formatHex(std::uint64_t value, char *out, std::size_t size)
{
    char digits[17];
    int count = 0;
    do {
        digits[count++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (count < 8)
        digits[count++] = '0';
    std::size_t i = 0;
    while (count > 0 && i + 1 < size)
        out[i++] = digits[--count];
    out[i] = '\0';
}

void formatDecimal(long long value, char *out, std::size_t size)
{
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    // Negating in unsigned arithmetic also works for the lowest long long, whose positive
    // counterpart does not fit the signed type.
    unsigned long long magnitude = negative ? 0ULL - (unsigned long long)value : (unsigned long long)value;
    do {
        digits[count++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t i = 0;
    if (negative && i + 1 < size)
        out[i++] = '-';
    while (count > 0 && i + 1 < size)
        out[i++] = digits[--count];
    out[i] = '\0';
}

void copyPath(char *out, std::size_t size, const QByteArray &path)
{
    const std::size_t length = std::size_t(path.size()) < size - 1 ? std::size_t(path.size()) : size - 1;
    std::memcpy(out, path.constData(), length);
    out[length] = '\0';
}

// mkdir -p with plain system calls.
void makePath(const char *path)
{
    char partial[sizeof recordFolder];
    const std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof partial)
        return;
    // Starting at 1 skips the root slash, and going up to the terminator includes the last folder:
    // "/a/b" makes "/a", then "/a/b". The result of mkdir is ignored because a folder that already
    // exists is reported as an error too.
    for (std::size_t i = 1; i <= length; ++i) {
        if (path[i] == '/' || path[i] == '\0') {
            std::memcpy(partial, path, i);
            partial[i] = '\0';
            mkdir(partial, 0700);
        }
    }
}

// One write may take only part of the data or be interrupted by a signal, so the loop goes on from
// where the last one stopped. A result of zero counts as failure, which keeps the loop from
// spinning.
bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// A crash record, piece by piece straight into its file; see crashreports.cpp for its reader.
class RecordWriter
{
public:
    explicit RecordWriter(int fd) : m_fd(fd) {}
    RecordWriter &text(const char *text) { return bytes(text, std::strlen(text)); }
    RecordWriter &bytes(const char *data, std::size_t size)
    {
        // The first failure sticks: later pieces are skipped, so a single ok() at the end speaks
        // for the whole chain of calls.
        m_ok = m_ok && writeAll(m_fd, data, size);
        return *this;
    }
    // Two digits a byte; "-" for none.
    RecordWriter &hexBytes(const unsigned char *data, int size)
    {
        if (size == 0)
            return text("-");
        for (int i = 0; i < size; ++i) {
            const char digits[2] = {kHexDigits[data[i] >> 4], kHexDigits[data[i] & 0xF]};
            bytes(digits, 2);
        }
        return *this;
    }
    RecordWriter &hex(std::uint64_t value)
    {
        char digits[17];
        int count = 0;
        do {
            digits[count++] = kHexDigits[value & 0xF];
            value >>= 4;
        } while (value != 0);
        char out[17];
        for (int i = 0; i < count; ++i)
            out[i] = digits[count - 1 - i];
        return bytes(out, std::size_t(count));
    }
    // Bytes of any kind behind their length: "<length>:<bytes>".
    RecordWriter &field(const char *data, std::size_t size)
    {
        // "main" becomes "4:main". The length tells the reader where the bytes end, so names may
        // hold blanks, colons or line ends without escaping.
        char length[24];
        formatDecimal((long long)size, length, sizeof length);
        return text(length).text(":").bytes(data, size);
    }
    RecordWriter &field(const char *text) { return field(text, std::strlen(text)); }
    bool ok() const { return m_ok; }

private:
    int m_fd;
    bool m_ok = true;
};

// Writes under a ".part" name and renames to ".rec" at the end; finishCrashReports lists neither
// unfinished nor failed ".part" files. The frames come from the static arrays, so getCallStack
// must have filled their first count entries before this call.
void writeCrashRecord(const char *reportPath, const char *stamp, const char *text, std::size_t length, int count)
{
    char pid[24];
    formatDecimal(getpid(), pid, sizeof pid);
    char base[sizeof recordFolder + 96];
    char part[sizeof base + 8];
    char done[sizeof base + 8];
    makePath(recordFolder);
    // One record per crash: two crashes of one second are two records, with one file for both reports.
    int fd = -1;
    for (int n = 0; fd < 0 && n < 100; ++n) {
        Text name(base, sizeof base);
        name << recordFolder << "/crash-" << stamp << "-" << pid;
        if (n > 0) {
            char number[24];
            formatDecimal(n, number, sizeof number);
            name << "-" << number;
        }
        Text(part, sizeof part) << base << ".part";
        Text(done, sizeof done) << base << ".rec";
        // O_EXCL protects only the ".part" name. A finished record of the same name has to be
        // looked for separately, or the rename below would replace it.
        if (::access(done, F_OK) == 0)
            continue;
        fd = ::open(part, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return;
    }
    if (fd < 0)
        return;
    RecordWriter record(fd);
    // parseCrashRecord matches these words, blanks and line ends exactly, so a change to the
    // layout has to be made in both places.
    record.text("TelvanoCrashRecord 1\nlookup ").text(lookingUpSymbols.load() ? "0" : "1").text("\n");
    record.text("report ").field(reportPath).text("\n");
    for (int i = 0; i < count; ++i) {
        const platform::FrameOrigin &origin = origins[i];
        record.text("frame ").hex(origin.address).text(" ").hexBytes(origin.buildId, origin.buildIdSize).text(" ");
        record.field(origin.modulePath).text(" ").field(frames[i].functionName).text(" ");
        record.field(frames[i].moduleName).text("\n");
    }
    record.text("text ").field(text, length).text("\n");
    const bool complete = record.ok();
    ::close(fd);
    // Only a whole record is ever read.
    if (complete)
        ::rename(part, done);
    else
        ::unlink(part);
}

std::uint32_t exceptionCode(const platform::CrashContext &context)
{
    switch (context.signal) {
    case SIGSEGV: {
        // A fault next to the stack pointer is the guard page below an exhausted stack.
        const std::uintptr_t distance = context.faultAddress > context.sp ? context.faultAddress - context.sp
                                                                          : context.sp - context.faultAddress;
        // With sp at 0x7000 and a fault at 0x6FF8 the distance is 8, so the result is
        // kStackOverflow. Address 0 is excluded first, which makes a null pointer an access
        // violation wherever the stack lies.
        return context.faultAddress != 0 && distance < kOverflowReach ? kStackOverflow : kAccessViolation;
    }
    case SIGBUS: return context.code == BUS_ADRALN ? kMisalignment : kInPageError;
    case SIGILL: return kIllegalInstruction;
    case SIGTRAP: return kBreakpoint;
    case SIGABRT: return kFatalAppExit;
    case SIGFPE:
        switch (context.code) {
        case FPE_INTDIV: return kIntDivideByZero;
        case FPE_INTOVF: return kIntOverflow;
        case FPE_FLTDIV: return kFltDivideByZero;
        case FPE_FLTOVF: return kFltOverflow;
        case FPE_FLTUND: return kFltUnderflow;
        case FPE_FLTRES: return kFltInexact;
        default: return kFltInvalid;
        }
    default: return std::uint32_t(context.signal);
    }
}

} // namespace

QString crashReportFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/QuorilCrashLogs");
}

QString unsentCrashReportFolder(const QString &folder)
{
    return folder + QStringLiteral("/QuorilCrashLogs/unsent");
}

QString crashRecordFolder(const QString &folder)
{
    return folder + QStringLiteral("/crash-records");
}

void setLookingUpSymbols(bool lookingUp)
{
    lookingUpSymbols.store(lookingUp ? 1 : 0);
}

bool installCrashHandler(const QString &folder, const QString &reports)
{
    copyPath(stateFolder, sizeof stateFolder, QFile::encodeName(folder));
    copyPath(reportFolder, sizeof reportFolder, QFile::encodeName(reports));
    copyPath(recordFolder, sizeof recordFolder, QFile::encodeName(crashRecordFolder(folder)));
    const std::time_t now = std::time(nullptr);
    std::tm local;
    utcOffset = localtime_r(&now, &local) ? local.tm_gmtoff : 0;
    platform::stackWalker().prepare();
    // The result is dropped on purpose: the call makes the accessor run once in normal context,
    // before writeMiniDump calls it from inside the handler.
    platform::miniDumpWriter();
    // Comes last because a crash may reach the handler from here on, and it reads everything set
    // above.
    return platform::crashTrap().install(crashHandler);
}

void formatCrashTime(std::time_t moment, long offset, char out[20])
{
    long long seconds = (long long)moment + offset;
    // Rounds down for moments before 1970 as well: -1 second gives day -1 and inDay 86399, that is
    // 23-59-59 of the day before.
    long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    long long inDay = seconds - days * 86400;
    // Days since 1970-01-01 to a civil date, proleptic Gregorian.
    days += 719468;
    // The shift made day 0 the first of March of year 0, so a leap day falls at the end of its
    // year. An era is 400 years, or 146097 days. For 1970-01-01 this gives era 4, dayOfEra 135080,
    // yearOfEra 369, dayOfYear 306 and mp 10, hence day 1, month 1 and year 369 + 1600 + 1 = 1970.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long mp = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    const long long fields[] = {year, month, day, inDay / 3600, inDay / 60 % 60, inDay % 60};
    const int widths[] = {4, 2, 2, 2, 2, 2};
    const char separators[] = {'-', '-', ' ', '-', '-', '\0'};
    int at = 0;
    for (int i = 0; i < 6; ++i) {
        long long value = fields[i];
        for (int w = widths[i] - 1; w >= 0; --w) {
            // Digits are placed from the right, which yields the leading zeros. The widths add up
            // to 14 and the six separators, the last being the terminator, fill the 20 bytes
            // exactly.
            out[at + w] = char('0' + value % 10);
            value /= 10;
        }
        at += widths[i];
        out[at++] = separators[i];
    }
}

CrashRecordInfo getCrashRecord(const platform::CrashContext &context)
{
    CrashRecordInfo record;
    std::strcpy(record.errorCode, "N/A");
    std::strcpy(record.address, "N/A");
    std::strcpy(record.flags, "N/A");
    formatHex(exceptionCode(context), record.errorCode, sizeof record.errorCode);
    formatHex(context.pc, record.address, sizeof record.address);
    formatHex(0, record.flags, sizeof record.flags);
    return record;
}

int getCallStack(const platform::CrashContext &context, StackFrameInfo *out, int max,
                 platform::FrameOrigin *originsOut)
{
    static std::uintptr_t pcs[256];
    platform::StackWalker &walker = platform::stackWalker();
    const int count = walker.walk(context, pcs, max < 256 ? max : 256);
    for (int i = 0; i < count; ++i) {
        StackFrameInfo &frame = out[i];
        std::strcpy(frame.moduleName, "N/A");
        std::strcpy(frame.functionName, "N/A");
        std::strcpy(frame.fileName, "N/A");
        std::strcpy(frame.lineNumber, "N/A");
        // Outer frames hold return addresses; the call itself is the byte before.
        const std::uintptr_t pc = i == 0 ? pcs[i] : pcs[i] - 1;
        // Without the step back, a call that is the last instruction of its function would be
        // named after the function that follows. For a return address of 0x401005 the lookup uses
        // 0x401004, which still lies inside the call.
        walker.functionName(pc, frame.functionName, sizeof frame.functionName);
        int line = 0;
        // A buffer of its own keeps the "N/A" in fileName unless the lookup succeeds; being of
        // equal size, its text fits the copy.
        char file[sizeof frame.fileName];
        if (walker.fileAndLine(pc, file, sizeof file, &line)) {
            std::strcpy(frame.fileName, file);
            formatDecimal(line, frame.lineNumber, sizeof frame.lineNumber);
        }
        walker.moduleName(pc, frame.moduleName, sizeof frame.moduleName);
        // An unknown origin is cleared explicitly, because the caller's array is not initialised
        // here and writeCrashRecord reads all three fields for every frame.
        if (originsOut && !walker.origin(pc, &originsOut[i])) {
            originsOut[i].modulePath[0] = '\0';
            originsOut[i].address = 0;
            originsOut[i].buildIdSize = 0;
        }
    }
    return count;
}

std::size_t formatCrashReport(const CrashRecordInfo &record, const StackFrameInfo *stack, int count, char *out,
                              std::size_t size)
{
    Text text(out, size);
    text << "ErrorCode:" << record.errorCode << "\r\n";
    text << "Address:" << record.address << "\r\n";
    text << "Flags:" << record.flags << "\r\n";
    text << "Version:" << kCrashReportVersion << "\r\n";
    text << "CallStack:" << "\r\n";
    // The call stack continues on the header's terminator, so the two parts join into one string;
    // size - header is at least 1.
    const std::size_t header = text.length();
    return header + formatCallStack(stack, count, out + header, size - header);
}

std::size_t formatCallStack(const StackFrameInfo *stack, int count, char *out, std::size_t size)
{
    Text text(out, size);
    for (int i = 0; i < count; ++i)
        text << stack[i].functionName << "():[" << stack[i].moduleName << "](File:" << stack[i].fileName << "@Line"
             << stack[i].lineNumber << ")\r\n";
    return text.length();
}

bool writeMiniDump(const char *path, const platform::CrashContext &context)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = platform::miniDumpWriter().write(fd, context);
    ::close(fd);
    return written;
}

void writeCrashLog(const platform::CrashContext &context)
{
    const CrashRecordInfo record = getCrashRecord(context);
    const int count = getCallStack(context, frames, kMaxFrames, origins);
    const std::size_t length = formatCrashReport(record, frames, count, reportText, sizeof reportText);

    char stamp[20];
    formatCrashTime(std::time(nullptr), utcOffset, stamp);
    char path[sizeof reportFolder + 64];
    makePath(reportFolder);
    Text(path, sizeof path) << reportFolder << "/crash-" << stamp << ".log";
    // Appending lets two crashes within one second, which share this name, keep both of their
    // reports.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        writeAll(fd, reportText, length);
        ::close(fd);
    }
    // Runs even when the report file could not be opened: the record holds the full text, from
    // which the next start can create the file.
    writeCrashRecord(path, stamp, reportText, length, count);
}

void crashHandler(const platform::CrashContext &context)
{
    if (stateFolder[0] == '\0')
        return;
    char stamp[20];
    formatCrashTime(std::time(nullptr), utcOffset, stamp);
    char path[sizeof stateFolder + 64];
    makePath(stateFolder);
    Text(path, sizeof path) << stateFolder << "/TelvanoSender_" << stamp << ".dmp";
    // The dump goes first, so trouble while walking the stack cannot cost it. Its result is
    // ignored because the report is worth writing either way.
    writeMiniDump(path, context);
    writeCrashLog(context);
}
