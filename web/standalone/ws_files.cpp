// Files: path checks, file queries, index files, whole and partial responses
// with their dates and entity tag, conditional requests, directory listings
// and content types.
#include "web/standalone/ws_internal.h"
#include "platform/netsocket.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ws {

namespace {

// Pairs a file name suffix, dot included, with the content type sent for it.
struct mime_row
{
    const char *ext;
    const char *type;
};

// Built-in suffix table, searched from the top by mime_type_of. Since each suffix starts with its
// dot, no row can match the tail of a longer extension: "x.tgz" does not end in ".gz", and "x.ram"
// does not end in ".ra". Keep the dot when adding a row.
const mime_row kMime[] = {
    {".html", "text/html"}, {".htm", "text/html"}, {".shtm", "text/html"}, {".shtml", "text/html"},
    {".css", "text/css"}, {".js", "application/x-javascript"}, {".ico", "image/x-icon"}, {".gif", "image/gif"},
    {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
    {".torrent", "application/x-bittorrent"}, {".wav", "audio/x-wav"}, {".mp3", "audio/x-mp3"},
    {".mid", "audio/mid"}, {".m3u", "audio/x-mpegurl"}, {".ram", "audio/x-pn-realaudio"},
    {".ra", "audio/x-pn-realaudio"}, {".doc", "application/msword"}, {".exe", "application/octet-stream"},
    {".zip", "application/x-zip-compressed"}, {".xls", "application/excel"}, {".tgz", "application/x-tar-gz"},
    {".tar", "application/x-tar"}, {".gz", "application/x-gunzip"}, {".arj", "application/x-arj-compressed"},
    {".rar", "application/x-arj-compressed"}, {".rtf", "application/rtf"}, {".pdf", "application/pdf"},
    {".swf", "application/x-shockwave-flash"}, {".mpg", "video/mpeg"}, {".mpeg", "video/mpeg"},
    {".asf", "video/x-ms-asf"}, {".avi", "video/x-msvideo"}, {".bmp", "image/bmp"}};

// Compares the tail of path with ext, ignoring case. The length test must come first, or the
// pointer would land before the start of path. An empty ext matches every path, which is why
// matches_extension tests for it separately.
bool ends_with_nocase(const char *path, size_t pathLen, const std::string &ext)
{
    return ext.size() <= pathLen && strcasecmp(path + pathLen - ext.size(), ext.c_str()) == 0;
}

// One row of a directory listing, kept in memory because the rows must be sorted before they are
// written.
struct dir_entry
{
    std::string name;
    file_stat st;
};

// Gives the size column of a listing. Units step by 1024: 1023 bytes shows as "1023", 1536 as
// "1.5k" and 1048576 as "1.0M". A directory shows a label in place of its size.
std::string size_text(const file_stat &st)
{
    char b[64];
    if (st.is_directory)
        return "[DIRECTORY]";
    if (st.size < 1024)
        std::snprintf(b, sizeof b, "%lu", static_cast<unsigned long>(st.size));
    else if (st.size < 1048576)
        std::snprintf(b, sizeof b, "%.1fk", double(st.size) / 1024.0);
    else if (st.size < 1073741824)
        std::snprintf(b, sizeof b, "%.1fM", double(st.size) / 1048576.0);
    else
        std::snprintf(b, sizeof b, "%.1fG", double(st.size) / 1073741824.0);
    return b;
}

// English month names in calendar order, so an index here is directly the tm_mon value that
// parse_date_text needs. They do not depend on the locale.
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

// Judges a path by its length and its last character only; what stands in the middle is not looked
// at. The path must not be null. An empty path or one longer than kMaxPath is refused without a
// log line.
bool path_acceptable(const char *path)
{
    size_t n = std::strlen(path);
    if (n == 0 || n > size_t(kMaxPath))
        return false;
    // Trailing slashes are skipped so that "/docs./" is judged by its dot just as "/docs." is. A
    // lone "/" keeps its one character and passes.
    while (n > 1 && path[n - 1] == '/')
        --n;
    unsigned char last = static_cast<unsigned char>(path[n - 1]);
    if (last == ' ' || last == '.' || last == '+' || last >= 128) {
        // A name that the system would read differently from how it was written.
        std::fprintf(stderr, "Rejecting suspicious path: [%s]\n", path);
        return false;
    }
    return true;
}

// Returns 0 and fills st, or returns -1 and leaves st as it was. A refused path gives the same -1
// as a missing file, so callers cannot tell them apart. stat follows symbolic links, so the result
// describes the target.
int file_stat_of(const char *path, file_stat *st)
{
    struct stat s;
    if (!path_acceptable(path) || ::stat(path, &s) != 0)
        return -1;
    st->size = uint64_t(s.st_size);
    st->mtime = int64_t(s.st_mtime);
    st->is_directory = S_ISDIR(s.st_mode);
    return 0;
}

// Tells whether path ends in one of the listed extensions. Something must stand before the
// extension, so a path that is only ".cgi" does not match ".cgi".
bool matches_extension(const char *path, const std::string &extensions)
{
    size_t len = std::strlen(path);
    const char *list = extensions.c_str();
    std::string ext;
    while (next_list_item(list, ext))
        if (!ext.empty() && len > ext.size() && ends_with_nocase(path, len, ext))
            return true;
    return false;
}

// Looks in the directory path for the names in INDEX_FILES and takes the first that exists and is
// not itself a directory. On success it returns 1, with the file's full name written over path and
// its details in st. On failure it returns 0 and st is unchanged, but path has still lost its
// trailing slashes.
int find_index_file(client_connection *conn, char *path, size_t size, file_stat *st)
{
    size_t n = std::strlen(path);
    while (n > 1 && path[n - 1] == '/')
        --n;
    path[n] = '\0';
    // The list pointer walks inside this string, so the local copy has to live until the loop
    // ends.
    std::string names = option_text(conn->ctx, INDEX_FILES);
    const char *list = names.c_str();
    std::string name;
    while (next_list_item(list, name)) {
        // Room is needed for the directory, a slash, the name and the terminator, and size is the
        // capacity of the whole buffer. For "/srv/www" and "index.html" that is 8 + 1 + 10 + 1 =
        // 20 bytes. A name that does not fit is passed over and the next one is tried.
        if (n + 1 + name.size() + 1 > size || name.empty())
            continue;
        // The root directory already ends in a slash, so none is added there and "//index.html" is
        // avoided.
        std::string candidate = std::string(path, n) + (n == 1 && path[0] == '/' ? "" : "/") + name;
        file_stat found;
        if (file_stat_of(candidate.c_str(), &found) == 0 && !found.is_directory) {
            std::memcpy(path, candidate.c_str(), candidate.size() + 1);
            *st = found;
            return 1;
        }
    }
    return 0;
}

// Formats seconds since 1970 in the date form HTTP headers use, in UTC whatever the local zone.
// For example, 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string gmt_text(int64_t t)
{
    time_t tt = time_t(t);
    struct tm tm;
    gmtime_r(&tt, &tm);
    char b[64];
    std::strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return b;
}

// The configured MIME_TYPES are tried before the built-in table, so a setting can override a
// built-in row. A path that matches neither is served as plain text.
std::string mime_type_of(server_context *ctx, const char *path)
{
    size_t len = std::strlen(path);
    std::string types;
    if (option_present(ctx, MIME_TYPES, &types)) {
        const char *list = types.c_str();
        std::string item, ext, type;
        while (next_list_item(list, item, &ext, &type))
            if (ends_with_nocase(path, len, ext))
                return type;
    }
    for (const mime_row &row : kMime) {
        size_t el = std::strlen(row.ext);
        if (el < len && strcasecmp(path + len - el, row.ext) == 0)
            return row.type;
    }
    return "text/plain";
}

// Sends count bytes of fd from offset and adds what went out to num_bytes_sent. A plain connection
// hands the whole job to sendFile; an SSL one must have the bytes in memory to encrypt them, so it
// reads and sends in pieces.
void copy_file_body(client_connection *conn, int fd, uint64_t offset, uint64_t count)
{
    if (!conn->ssl) {
        conn->num_bytes_sent += platform::netSockets().sendFile(conn->client.sock, fd, offset, count);
        return;
    }
    static const size_t kPiece = 65536;
    std::vector<char> buf(kPiece);
    uint64_t done = 0;
    // The stop flag is checked between pieces, so a large download does not hold up a server that
    // is stopping.
    while (done < count && !conn->ctx->stop_flag) {
        // The last piece is cut to what remains: a count of 100000 goes as 65536 and then 34464.
        size_t want = count - done < kPiece ? size_t(count - done) : kPiece;
        // A read error, or a file that has become shorter since it was measured, ends the copy
        // early.
        ssize_t n = ::pread(fd, buf.data(), want, off_t(offset + done));
        if (n <= 0)
            break;
        size_t sent = send_all(conn, buf.data(), size_t(n));
        done += sent;
        conn->num_bytes_sent += sent;
        if (sent != size_t(n))
            break;
    }
}

// Answers with the file, or with the part a Range header asks for, and sends only the head for a
// HEAD request. st must already describe path, since the size, dates and tag come from it and not
// from the opened file.
void send_whole_file(client_connection *conn, const char *path, file_stat *st)
{
    std::string type = mime_type_of(conn->ctx, path);
    uint64_t size = st->size, start = 0, length = size;
    int status = 200;
    const char *reason = "OK";
    // The descriptor is closed on exec so that a program started by the server does not inherit
    // it.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        send_error_page(conn, 500, "Internal Server Error", "fopen(%s): %s", path, error_text(errno).c_str());
        return;
    }
    char rangeLine[128] = "";
    const char *range = ws_header_value(conn, "Range");
    // A Range header in another unit is ignored, and the file goes out whole with status 200.
    if (range && std::strncmp(range, "bytes=", 6) == 0) {
        const char *ranges = range + 6;
        unsigned long long a = 0, b = 0;
        int n = 0;
        bool satisfiable = true, use = false;
        if (ranges[0] == '-' && std::sscanf(ranges, "-%llu%n", &b, &n) == 1) {
            // The last b bytes.
            use = true;
            // "-500" on a 2000-byte file gives start 1500 and length 500. Asking for more than the
            // file holds gives all of it, still as a partial answer. "-0" or an empty file cannot
            // be satisfied.
            satisfiable = b > 0 && size > 0;
            start = b >= size ? 0 : size - b;
            length = size - start;
        } else if (std::isdigit(static_cast<unsigned char>(ranges[0]))) {
            int fields = std::sscanf(ranges, "%llu-%llu%n", &a, &b, &n);
            bool open = false;
            // One number followed by a dash, as in "500-", runs to the end of the file.
            if (fields == 1 && std::strchr(ranges, '-')) {
                use = true;
                // A range whose end lies before its start, such as "9-5", sets no flag and is
                // ignored, so the whole file is sent.
                open = true;
            } else if (fields == 2 && b >= a) {
                use = true;
            }
            if (use) {
                // Offsets count from 0, so a start equal to the size is already past the end. This
                // also rules out every start in an empty file.
                satisfiable = a < size;
                start = a;
                // Both ends are inclusive, hence the + 1 below: "0-499" is 500 bytes. An end past
                // the file is pulled back to the last byte. For an empty file size - 1 wraps
                // around, but length is then 0 and end goes unused.
                uint64_t end = open || b >= size ? size - 1 : b;
                length = satisfiable ? end - start + 1 : 0;
            }
        }
        if (use && !satisfiable) {
            ::close(fd);
            conn->req.status_code = 416;
            const char body[] = "Error 416: Requested Range Not Satisfiable\n";
            ws_print(conn,
                     "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */%llu\r\n"
                     "Content-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                     static_cast<unsigned long long>(size), int(sizeof body - 1), body);
            return;
        }
        if (use) {
            status = 206;
            reason = "Partial Content";
            std::snprintf(rangeLine, sizeof rangeLine, "Content-Range: bytes %llu-%llu/%llu\r\n",
                          static_cast<unsigned long long>(start), static_cast<unsigned long long>(start + length - 1),
                          static_cast<unsigned long long>(size));
        }
    }
    conn->req.status_code = status;
    std::string now = gmt_text(now_seconds()), modified = gmt_text(st->mtime);
    char etag[64];
    // The tag is the modification time and the full size in hex, each cut to 32 bits. It uses size
    // rather than length, so a partial answer carries the same tag as the whole file and a client
    // can join the pieces.
    std::snprintf(etag, sizeof etag, "%lx.%lx", static_cast<unsigned long>(uint32_t(st->mtime)),
                  static_cast<unsigned long>(uint32_t(size)));
    char head[1024];
    // rangeLine is empty for a whole file and otherwise brings its own line end, so the last line
    // break of the format closes the head in both cases.
    int headLen = format_into(conn, head, sizeof head,
                              "HTTP/1.1 %d %s\r\nDate: %s\r\nLast-Modified: %s\r\nEtag: \"%s\"\r\nContent-Type: %s\r\n"
                              "Content-Length: %llu\r\nConnection: close\r\nAccept-Ranges: bytes\r\n%s\r\n",
                              status, reason, now.c_str(), modified.c_str(), etag, type.c_str(),
                              static_cast<unsigned long long>(length), rangeLine);
    bool body = std::strcmp(conn->req.request_method, "HEAD") != 0 && length > 0;
    // The head waits for the first bytes of the body, so both leave in one segment.
    if (conn->ssl)
        send_all(conn, head, size_t(headLen));
    else
        platform::netSockets().sendAll(conn->client.sock, head, size_t(headLen), body);
    if (body)
        copy_file_body(conn, fd, start, length);
    ::close(fd);
}

// Reads a date in one of four layouts and returns seconds since 1970 in UTC, or 0 when it cannot.
// Text after the seconds, such as the zone name, is not examined.
int64_t parse_date_text(const char *text)
{
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month[4] = "";
    // A layout counts only if all six fields are read, so values left behind by a failed attempt
    // are overwritten by the one that succeeds. "Sun, 06 Nov 1994 08:49:37 GMT" is taken by the
    // third.
    bool got = std::sscanf(text, "%d/%3s/%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6
        || std::sscanf(text, "%d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6
        || std::sscanf(text, "%*3s, %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6
        || std::sscanf(text, "%d-%3s-%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6;
    int mon = -1;
    for (int i = 0; got && i < 12; ++i)
        if (std::strcmp(month, kMonths[i]) == 0)
            mon = i;
    // A date we cannot read is no date: the file is sent again rather than
    // answered "not modified" against an invented one.
    if (!got || mon < 0)
        return 0;
    struct tm tm{};
    tm.tm_mday = day;
    tm.tm_mon = mon;
    // tm_year counts from 1900: 1994 becomes 94, a two-digit 94 stays 94, and a two-digit 24
    // becomes 124, meaning 2024.
    tm.tm_year = year > 1900 ? year - 1900 : (year < 70 ? year + 100 : year);
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return int64_t(timegm(&tm));
}

int is_unmodified_since(client_connection *conn, const file_stat *st)
{
    const char *ims = ws_header_value(conn, "If-Modified-Since");
    return ims && st->mtime < parse_date_text(ims) ? 1 : 0;
}

// Writes an HTML listing of dir, which must not be empty because its last character is read.
// Entries are gathered and sorted first, then sent in chunks.
void list_directory(client_connection *conn, const char *dir)
{
    DIR *d = ::opendir(dir);
    if (!d) {
        send_error_page(conn, 500, "Cannot open directory", "Error: opendir(%s): %s", dir, error_text(errno).c_str());
        return;
    }
    std::vector<dir_entry> entries;
    entries.reserve(128);
    while (struct dirent *e = ::readdir(d)) {
        // The password file is kept out of the listing, along with the two entries for the
        // directory itself and its parent.
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..") || !std::strcmp(e->d_name, ".htpasswd"))
            continue;
        dir_entry de;
        de.name = e->d_name;
        std::string full = std::string(dir) + (dir[std::strlen(dir) - 1] == '/' ? "" : "/") + de.name;
        struct stat s;
        if (::stat(full.c_str(), &s) == 0) {
            de.st.size = uint64_t(s.st_size);
            de.st.mtime = int64_t(s.st_mtime);
            de.st.is_directory = S_ISDIR(s.st_mode);
        }
        entries.push_back(de);
    }
    ::closedir(d);
    // The query's first letter picks the column (n, d or s) and a second letter d reverses the
    // order: "sd" is largest first. Without a query the order is by name, ascending; an unknown
    // letter also sorts by name.
    const char *q = conn->req.query_string;
    char key = q && q[0] ? q[0] : 'n';
    bool descending = q && q[0] && q[1] == 'd';
    std::sort(entries.begin(), entries.end(), [&](const dir_entry &a, const dir_entry &b) {
        // Directories come before files in either direction, since this test is made before
        // descending is considered.
        if (a.st.is_directory != b.st.is_directory)
            return a.st.is_directory;
        int c;
        if (key == 'd')
            c = a.st.mtime < b.st.mtime ? -1 : a.st.mtime > b.st.mtime ? 1 : 0;
        else if (key == 's')
            c = a.st.size < b.st.size ? -1 : a.st.size > b.st.size ? 1 : 0;
        else
            c = a.name.compare(b.name) < 0 ? -1 : a.name.compare(b.name) > 0 ? 1 : 0;
        // Equal dates or sizes fall back to the name, so the order is the same on each request.
        if (c == 0)
            c = a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
        return descending ? c > 0 : c < 0;
    });
    // The column links ask for the opposite direction. The letter a has no test of its own; it
    // sorts ascending because it is not d.
    char link = descending ? 'a' : 'd';
    conn->req.status_code = 200;
    std::string shownUri = html_escape(conn->req.uri);
    // URL encoding must come before HTML escaping: the browser undoes the HTML layer first when it
    // reads the attribute, then uses the encoded address.
    std::string hrefUri = html_escape(url_encode(conn->req.uri).c_str());
    // No Content-Length is given because the page is sent while it is still being built; closing
    // the connection marks its end.
    ws_print(conn, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n");
    // The count restarts after the head, so it covers only the bytes of the page.
    conn->num_bytes_sent = 0;
    std::string page;
    char row[1024];
    std::snprintf(row, sizeof row,
                  "<html><head><title>Index of %s</title><style>th {text-align: left;}</style></head><body><h1>Index "
                  "of %s</h1><pre><table cellpadding=\"0\"><tr><th><a href=\"?n%c\">Name</a></th><th><a "
                  "href=\"?d%c\">Modified</a></th><th><a href=\"?s%c\">Size</a></th></tr><tr><td colspan=\"3\"><hr></"
                  "td></tr>",
                  shownUri.c_str(), shownUri.c_str(), link, link, link);
    page += row;
    page += "<tr><td><a href=\"" + hrefUri + "..\">Parent directory</a></td><td>&nbsp;-</td><td>&nbsp;&nbsp;-</td></tr>\n";
    for (const dir_entry &e : entries) {
        char date[64];
        time_t t = time_t(e.st.mtime);
        struct tm tm;
        // Listing dates are in the server's local time, unlike the GMT dates in the headers.
        localtime_r(&t, &tm);
        std::strftime(date, sizeof date, "%d-%b-%Y %H:%M", &tm);
        page += "<tr><td><a href=\"" + hrefUri + html_escape(url_encode(e.name.c_str()).c_str())
            + (e.st.is_directory ? "/" : "") + "\">" + html_escape(e.name.c_str()) + (e.st.is_directory ? "/" : "")
            + "</a></td><td>&nbsp;" + date + "</td><td>&nbsp;&nbsp;" + size_text(e.st) + "</td></tr>\n";
        // Sending whenever the text passes 64 KB keeps memory use low for a directory with many
        // entries.
        if (page.size() > 65536) {
            conn->num_bytes_sent += send_all(conn, page.data(), page.size());
            page.clear();
        }
    }
    page += "</table></body></html>";
    conn->num_bytes_sent += send_all(conn, page.data(), page.size());
}

} // namespace ws
