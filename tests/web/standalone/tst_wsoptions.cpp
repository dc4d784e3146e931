// The server's context without requests: the option table and its setters,
// handler slots, bounded formatting, the access list, listeners (and a bind
// that fails), MD5 and the password-file editor, content types and dates.
#include "wstestutil.h"
#include "web/standalone/ws_internal.h"
#include "platform/fake/fake_webserver_services.h"

#include <QtTest>

#include <cstring>

using namespace wstest;

namespace {
// This only fills a handler slot. It has to be a real function because binding a null pointer
// removes an entry.
void noop(client_connection *, const request_info *, void *) {}
}

// Tests that need a server start a context of their own and shut it down, so options, handlers and
// listeners do not carry over from one test or data row to the next.
class TestWsOptions : public QObject
{
    Q_OBJECT

private slots:
    void init() { clearErrors(); }

    void setOptionResults_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        // The result is 1 when the value is accepted, 0 when the option exists but its setter
        // refuses the value, and -1 when there is no such option. An empty logged column means
        // that no message is checked.
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("logged");
        QTest::newRow("unknown") << QByteArray("no_such") << QByteArray("x") << -1 << "ws_set_option: No such option: [no_such]";
        QTest::newRow("case counts") << QByteArray("ROOT") << QByteArray("/") << -1 << "No such option: [ROOT]";
        QTest::newRow("root empty") << QByteArray("root") << QByteArray("") << 1 << "";
        QTest::newRow("pairs ok") << QByteArray("aliases") << QByteArray("a=/x,b=/y") << 1 << "";
        QTest::newRow("pair without value") << QByteArray("mime_types") << QByteArray(".mp4=") << 0
                                            << "Invalid list specified: [.mp4=], expecting key1=value1,key2=value2,...";
        QTest::newRow("pair without =") << QByteArray("cgi_env") << QByteArray("A=1,B") << 0 << "Invalid list specified";
        QTest::newRow("gpass missing") << QByteArray("auth_gpass") << QByteArray("/nonexistent/pw") << 0 << "ws_set_option(auth_gpass): failure";
        // The first item is well formed, so this row shows that the whole list is examined when
        // the option is set, not just its start.
        QTest::newRow("acl syntax") << QByteArray("acl") << QByteArray("+10.0.0.1,x") << 0 << "check_acl: subnet must be";
        QTest::newRow("acl ok") << QByteArray("acl") << QByteArray("-0.0.0.0/0,+127.0.0.1") << 1 << "";
        QTest::newRow("log unopenable") << QByteArray("error_log") << QByteArray("/nonexistent/dir/e.log") << 0 << "";
        QTest::newRow("body size ok") << QByteArray("max_body_size") << QByteArray("0") << 1 << "";
        // A byte count has to be plain digits: no sign, no suffix, not empty. The last value has
        // twenty digits and is above the 64-bit maximum of about 1.8e19, so overflow must be
        // refused and not wrapped.
        for (const char *bad : {"", "-1", "1k", "+5", "99999999999999999999"})
            QTest::newRow(qPrintable(QString("body size [%1]").arg(bad)))
                << QByteArray("max_body_size") << QByteArray(bad) << 0 << QString("Invalid byte count: [%1]").arg(bad);
        QTest::newRow("ssl cert missing") << QByteArray("ssl_cert") << QByteArray("/nonexistent.pem") << 0
                                          << "set_ssl_option: cannot open /nonexistent.pem";
    }
    void setOptionResults()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        QFETCH(int, result);
        QFETCH(QString, logged);
        server_context *ctx = ws_start();
        QVERIFY(ctx);
        // The logger has to be in place before the option is set, since the setter reports its
        // errors while it runs.
        ws_set_error_logger(ctx, captureError);
        char *before = ws_read_option(ctx, name.constData());
        QCOMPARE(ws_set_option(ctx, name.constData(), value.constData()), result);
        char *after = ws_read_option(ctx, name.constData());
        // For an unknown name both reads must give null, so the failed set did not create an entry
        // either.
        if (result == -1) {
            QVERIFY(after == nullptr && before == nullptr);
        } else {
            // Stored even when the setter failed.
            QVERIFY(after);
            QCOMPARE(QByteArray(after), value);
        }
        if (!logged.isEmpty())
            QVERIFY2(hasError(logged), qPrintable(errorsText()));
        // Strings from ws_read_option belong to the caller and go back through ws_release. In the
        // rows with an unknown name both pointers are null here.
        ws_release(before);
        ws_release(after);
        ws_shutdown(ctx);
    }

    void defaults()
    {
        server_context *ctx = ws_start();
        QVERIFY(ctx);
        // The value is copied before the original is released. An option that is not set comes
        // back as a null QByteArray, which the check on ports tells apart from an empty value.
        auto read = [ctx](const char *n) {
            char *v = ws_read_option(ctx, n);
            QByteArray r = v ? QByteArray(v) : QByteArray();
            ws_release(v);
            return r;
        };
        QCOMPARE(read("index_files"), QByteArray("index.html,index.htm,index.cgi"));
        QCOMPARE(read("max_threads"), QByteArray("100"));
        QCOMPARE(read("idle_time"), QByteArray("10"));
        // 1073741824 is 1024 * 1024 * 1024, one GiB.
        QCOMPARE(read("max_body_size"), QByteArray("1073741824"));
        QCOMPARE(read("cgi_ext"), QByteArray(".cgi,.pl,.php"));
        // The program's own folder when no root is set.
        QCOMPARE(read("root"), QFileInfo(QCoreApplication::applicationFilePath()).absolutePath().toUtf8());
        QVERIFY(read("ports").isNull());
        QCOMPARE(QByteArray(ws_version_text()), QByteArray("2.8"));
        ws_shutdown(ctx);
    }

    void usageListsEveryOption()
    {
        char *text = nullptr;
        size_t len = 0;
        // The stream allocates the buffer and sets text and len reliably only on flush or close,
        // so they are read after fclose. The buffer then belongs to the test, which frees it.
        FILE *f = open_memstream(&text, &len);
        ws_print_usage(f);
        std::fclose(f);
        QByteArray usage(text, int(len));
        std::free(text);
        QVERIFY(usage.contains("  -A <htpasswd_file> <realm> <user> <passwd>\n"));
        QVERIFY(usage.contains("  -root\t\tWeb root directory\n"));
        QVERIFY(usage.contains("  -max_threads\tMaximum simultaneous threads to spawn (default: \"100\")\n"));
        QVERIFY(usage.contains("  -max_body_size\tLargest request body taken, in bytes (default: \"1073741824\")\n"));
        // This counts the usage lines that start with two spaces and a dash and follow a newline.
        // Adding or removing an option changes the number, which then has to be updated here.
        QCOMPARE(usage.count("\n  -"), 23);
    }

    void twentiethHandlerRefused()
    {
        server_context *ctx = ws_start();
        ws_set_error_logger(ctx, captureError);
        // The handlers /h0 to /h18 take 19 places. The next one is refused although it is an error
        // handler, because both kinds share one table.
        for (int i = 0; i < 19; ++i)
            ws_bind_uri_handler(ctx, QByteArray("/h" + QByteArray::number(i)).constData(), noop, nullptr);
        QVERIFY(!hasError("Too many callbacks"));
        ws_bind_error_handler(ctx, 404, noop, nullptr);
        QVERIFY(hasError("Too many callbacks! Increase MAX_CALLBACKS."));
        // Removing one makes room again.
        clearErrors();
        // A null function removes the entry for that URI, so the count goes from 19 to 18, and the
        // 404 handler brings it back to 19.
        ws_bind_uri_handler(ctx, "/h3", nullptr, nullptr);
        ws_bind_error_handler(ctx, 404, noop, nullptr);
        QVERIFY(!hasError("Too many callbacks"));
        QCOMPARE(int(ctx->handlers.size()), 19);
        ws_shutdown(ctx);
    }

    void formatIntoTruncates_data()
    {
        QTest::addColumn<int>("textLength");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("reported");
        // The buffer holds 16 bytes, 15 characters and the terminator. A text of 16 therefore
        // already loses one character, and the result is the length stored, not the length wanted
        // as with vsnprintf.
        QTest::newRow("fits") << 15 << 15 << false;
        QTest::newRow("exactly the buffer") << 16 << 15 << true;
        QTest::newRow("longer") << 300 << 15 << true;
    }
    void formatIntoTruncates()
    {
        QFETCH(int, textLength);
        QFETCH(int, result);
        QFETCH(bool, reported);
        server_context *ctx = ws_start();
        ws_set_error_logger(ctx, captureError);
        // format_into reports a truncation through the connection's context, so the context with
        // the capturing logger is all that is set on it here.
        client_connection conn;
        conn.ctx = ctx;
        char buf[16];
        QByteArray text(textLength, 'x');
        QCOMPARE(ws::format_into(&conn, buf, sizeof buf, "%s", text.constData()), result);
        QCOMPARE(int(std::strlen(buf)), result);
        QCOMPARE(hasError("truncating vsnprintf buffer: [xxxxxxxxxxxxxxx]"), reported);
        // With a size of zero there is no room even for a terminator, and the result is 0.
        QCOMPARE(ws::format_into(&conn, buf, 0, "%s", "a"), 0);
        ws_shutdown(ctx);
    }

    void accessList_data()
    {
        QTest::addColumn<QByteArray>("acl");
        QTest::addColumn<QByteArray>("peer");
        // The verdict is 1 for allowed, 0 for denied and -1 for a list that cannot be parsed.
        QTest::addColumn<int>("verdict");
        QTest::newRow("subnet in") << QByteArray("-0.0.0.0/0,+192.168.1.0/24") << QByteArray("192.168.1.20") << 1;
        QTest::newRow("subnet out") << QByteArray("-0.0.0.0/0,+192.168.1.0/24") << QByteArray("10.0.0.1") << 0;
        QTest::newRow("unmasked item matches nobody") << QByteArray("+192.168.1.7/24") << QByteArray("192.168.1.7") << 0;
        QTest::newRow("all") << QByteArray("+0.0.0.0/0") << QByteArray("8.8.8.8") << 1;
        QTest::newRow("last match decides") << QByteArray("+10.0.0.0/8,-10.0.0.5") << QByteArray("10.0.0.5") << 0;
        QTest::newRow("no match denies") << QByteArray("+10.0.0.1") << QByteArray("10.0.0.2") << 0;
        QTest::newRow("bad flag") << QByteArray("*10.0.0.1") << QByteArray("10.0.0.1") << -1;
        QTest::newRow("bad byte") << QByteArray("+10.0.0.256") << QByteArray("10.0.0.1") << -1;
        QTest::newRow("bad mask") << QByteArray("+10.0.0.0/33") << QByteArray("10.0.0.1") << -1;
    }
    void accessList()
    {
        QFETCH(QByteArray, acl);
        QFETCH(QByteArray, peer);
        QFETCH(int, verdict);
        server_context *ctx = ws_start();
        ws_set_error_logger(ctx, captureError);
        in_addr a;
        inet_pton(AF_INET, peer.constData(), &a);
        QCOMPARE(ws::check_acl(ctx, acl.constData(), ntohl(a.s_addr)), verdict);
        ws_shutdown(ctx);
    }

    void allowOnlyPeer()
    {
        server_context *ctx = ws_start();
        QCOMPARE(ws_allow_only_peer(ctx, "not an address"), -1);
        QCOMPARE(ws_allow_only_peer(ctx, "10.1.2.3"), 1);
        char *acl = ws_read_option(ctx, "acl");
        // The call works by writing an ordinary acl value that first denies everybody and then
        // allows the one peer. It relies on the last match deciding.
        QCOMPARE(QByteArray(acl), QByteArray("-0.0.0.0/0,+10.1.2.3"));
        ws_release(acl);
        QCOMPARE(ws::check_acl(ctx, "-0.0.0.0/0,+10.1.2.3", 0x0a010203), 1);
        QCOMPARE(ws::check_acl(ctx, "-0.0.0.0/0,+10.1.2.3", 0x0a010204), 0);
        ws_shutdown(ctx);
    }

    void listeners()
    {
        server_context *ctx = ws_start();
        ws_set_error_logger(ctx, captureError);
        // Port 0 lets the system choose a free port, and ws_listening_port tells which one it was,
        // by the listener's position in the list.
        QCOMPARE(ws_set_option(ctx, "ports", "127.0.0.1:0"), 1);
        int first = ws_listening_port(ctx, 0);
        QVERIFY(first > 0);
        // A new value closes the old listeners first.
        QCOMPARE(ws_set_option(ctx, "ports", "127.0.0.1:0,127.0.0.1:0"), 1);
        QVERIFY(ws_listening_port(ctx, 1) > 0);
        // Taking the first port again works only if its old listener is really closed. The list is
        // also replaced and not extended, so position 1 now reports 0.
        QCOMPARE(ws_set_option(ctx, "ports", QByteArray("127.0.0.1:" + QByteArray::number(first)).constData()), 1);
        QCOMPARE(ws_listening_port(ctx, 0), first);
        QCOMPARE(ws_listening_port(ctx, 1), 0);

        // Ten listeners are asked for and nine fit. The option fails as a whole, yet those opened
        // before the limit stay open, as the port at position 8, the ninth, shows.
        QCOMPARE(ws_set_option(ctx, "ports", "127.0.0.1:0,127.0.0.1:0,127.0.0.1:0,127.0.0.1:0,127.0.0.1:0,"
                                            "127.0.0.1:0,127.0.0.1:0,127.0.0.1:0,127.0.0.1:0,127.0.0.1:0"), 0);
        QVERIFY(hasError("Too many listeninig sockets"));
        QVERIFY(ws_listening_port(ctx, 8) > 0);

        clearErrors();
        // The s after the port asks for an SSL listener, which needs a certificate to be loaded
        // already. That makes the order in which the two options are set matter.
        QCOMPARE(ws_set_option(ctx, "ports", "127.0.0.1:0s"), 0);
        QVERIFY(hasError("cannot add SSL socket, please specify -ssl_cert option BEFORE -ports option"));
        QCOMPARE(ws_set_option(ctx, "ports", "80x"), 0);
        QVERIFY(hasError("cannot bind to 80x"));
        ws_shutdown(ctx);
    }

    void bindFailure()
    {
        // The fake makes every bind fail without a port having to be occupied. It is installed
        // before the context starts and is still there when the context shuts down.
        platform::FakeNetSockets fake;
        platform::ScopedBackend<platform::NetSockets> use(&fake);
        server_context *ctx = ws_start();
        ws_set_error_logger(ctx, captureError);
        fake.failBind = true;
        QCOMPARE(ws_set_option(ctx, "ports", "8989"), 0);
        QVERIFY2(hasError("ws_open_listening_port(8989): Address already in use"), qPrintable(errorsText()));
        QVERIFY(hasError("cannot bind to 8989"));
        // When no port in the range can be bound, the result is 0, which is never a valid
        // listening port.
        QCOMPARE(ws_listen_first_free(ctx, 8989, 3), 0);
        ws_shutdown(ctx);
    }

    void firstFreePortUpwards()
    {
        // The test runs in a network namespace of its own, so 8989 is ours to take.
        server_context *blocker = ws_start();
        // The port is held by a second context because setting ports on the same one would first
        // close its own listener and free 8989 again.
        QCOMPARE(ws_set_option(blocker, "ports", "8989"), 1);
        server_context *ctx = ws_start();
        ws_set_error_logger(ctx, captureError);
        QCOMPARE(ws_listen_first_free(ctx, 8989, 10), 8990);
        QCOMPARE(ws_listening_port(ctx, 0), 8990);
        ws_shutdown(ctx);
        ws_shutdown(blocker);
    }

    void md5_data()
    {
        QTest::addColumn<QByteArrayList>("parts");
        QTest::addColumn<QByteArray>("hex");
        QTest::newRow("empty") << QByteArrayList{} << QByteArray("d41d8cd98f00b204e9800998ecf8427e");
        // The parts are hashed as one text with nothing between them, so "a" and "bc" must give
        // the digest of "abc".
        QTest::newRow("abc in parts") << QByteArrayList{"a", "bc"} << QByteArray("900150983cd24fb0d6963f7d28e17f72");
        // The text is 80 bytes, more than one 64-byte MD5 block, so the state has to carry over
        // from the first block to the second.
        QTest::newRow("two blocks")
            << QByteArrayList{"12345678901234567890123456789012345678901234567890123456789012345678901234567890"}
            << QByteArray("57edf4a22be3c955ac49da2e2107b67a");
    }
    void md5()
    {
        QFETCH(QByteArrayList, parts);
        QFETCH(QByteArray, hex);
        // 32 hex digits and the terminator.
        char out[33];
        // The argument list ends at a null pointer and its length is fixed when the call is
        // compiled, so each number of parts needs a call of its own.
        if (parts.isEmpty())
            ws_md5_hex(out, nullptr);
        else if (parts.size() == 1)
            ws_md5_hex(out, parts[0].constData(), nullptr);
        else
            ws_md5_hex(out, parts[0].constData(), parts[1].constData(), nullptr);
        QCOMPARE(QByteArray(out), hex);
    }

    void passwordFileEditor()
    {
        QTemporaryDir dir;
        QString file = dir.path() + "/pw";
        server_context *ctx = ws_start();
        ws_set_option(ctx, "auth_realm", "r1");
        QByteArray f = file.toUtf8();
        // The file ends with a newline, so splitting leaves an empty last element. The expected
        // lists therefore end in "".
        auto lines = [&] {
            QFile in(file);
            in.open(QIODevice::ReadOnly);
            return in.readAll().split('\n');
        };
        // A line stores user, realm and the MD5 of "user:realm:password", the HA1 value of HTTP
        // digest authentication. The realm is part of the hash, so a password has to be entered
        // again for another realm.
        auto ha1 = [](const char *u, const char *r, const char *p) {
            char h[33];
            ws_md5_hex(h, u, ":", r, ":", p, nullptr);
            return QByteArray(h);
        };
        ws_edit_password_file(ctx, f.constData(), "alice", "one");
        ws_edit_password_file(ctx, f.constData(), "bob", "two");
        // The editor takes the realm from the context's option, not from an argument, so the
        // option has to be switched before each edit for another realm. User and realm together
        // identify a line.
        ws_set_option(ctx, "auth_realm", "r2");
        ws_edit_password_file(ctx, f.constData(), "alice", "three"); // another realm: a line of its own
        QCOMPARE(lines(), (QByteArrayList{"alice:r1:" + ha1("alice", "r1", "one"), "bob:r1:" + ha1("bob", "r1", "two"),
                                          "alice:r2:" + ha1("alice", "r2", "three"), ""}));
        ws_set_option(ctx, "auth_realm", "r1");
        ws_edit_password_file(ctx, f.constData(), "alice", "four"); // replaced in place
        ws_edit_password_file(ctx, f.constData(), "bob", "");       // an empty password deletes
        QCOMPARE(lines(), (QByteArrayList{"alice:r1:" + ha1("alice", "r1", "four"), "alice:r2:" + ha1("alice", "r2", "three"), ""}));
        // The temporary file next to the password file must be gone once an edit has finished.
        QVERIFY(!QFile::exists(file + ".tmp"));
        ws_shutdown(ctx);
    }

    void mimeTypes_data()
    {
        QTest::addColumn<QByteArray>("option");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("type");
        QTest::newRow("upper case") << QByteArray() << QByteArray("/a/song.MP3") << QByteArray("audio/x-mp3");
        // The name consists of the extension alone. Without anything before the dot it does not
        // count as a match and gets the default type.
        QTest::newRow("no stem") << QByteArray() << QByteArray(".mp3") << QByteArray("text/plain");
        QTest::newRow("rar is arj") << QByteArray() << QByteArray("x.rar") << QByteArray("application/x-arj-compressed");
        QTest::newRow("unknown") << QByteArray() << QByteArray("x.mp4") << QByteArray("text/plain");
        QTest::newRow("option") << QByteArray(".mp4=video/mp4") << QByteArray("x.MP4") << QByteArray("video/mp4");
        // The option's pairs are consulted before the built-in table, so they can replace a known
        // type as well as add a new one.
        QTest::newRow("option first") << QByteArray(".html=text/x-mine") << QByteArray("i.html") << QByteArray("text/x-mine");
    }
    void mimeTypes()
    {
        QFETCH(QByteArray, option);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, type);
        server_context *ctx = ws_start();
        if (!option.isEmpty())
            QCOMPARE(ws_set_option(ctx, "mime_types", option.constData()), 1);
        QCOMPARE(QByteArray::fromStdString(ws::mime_type_of(ctx, path.constData())), type);
        ws_shutdown(ctx);
    }

    void dates_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("rfc 1123") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << qint64(784111777);
        QTest::newRow("slashes") << QByteArray("06/Nov/1994 08:49:37") << qint64(784111777);
        QTest::newRow("dashes two-digit year") << QByteArray("06-Nov-94 08:49:37") << qint64(784111777);
        // Two-digit years below 70 belong to the 2000s, so 05 is 2005, while the 94 in the row
        // above is 1994.
        QTest::newRow("year below 70") << QByteArray("01 Jan 05 00:00:00") << qint64(1104537600);
        // Month names are matched with their exact case, and a text that cannot be parsed gives 0.
        QTest::newRow("bad month") << QByteArray("06 nov 1994 08:49:37") << qint64(0);
        QTest::newRow("garbage") << QByteArray("yesterday") << qint64(0);
    }
    void dates()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, seconds);
        QCOMPARE(qint64(ws::parse_date_text(text.constData())), seconds);
        QCOMPARE(QByteArray::fromStdString(ws::gmt_text(784111777)), QByteArray("Sun, 06 Nov 1994 08:49:37 GMT"));
    }

    void nonces()
    {
        const uint32_t peer = 0x7f000001, otherPeer = 0x7f000002;
        server_context *ctx = ws_start();
        server_context *other = ws_start();
        std::string n = ws::issue_nonce(ctx, peer, 1000000);
        QVERIFY(n != ws::issue_nonce(ctx, peer, 1000000)); // one per challenge, even within a second
        std::string forged = n;
        // The last character is swapped for one that surely differs from it, so the nonce keeps
        // its length and form while its proof no longer fits.
        forged[forged.size() - 1] = forged.back() == '0' ? '1' : '0';
        // A nonce begins with its time of issue, followed by a dot and the proof. Here only the
        // time is replaced, which must break the proof because the time is covered by it.
        std::string moved = "1000100" + n.substr(n.find('.')); // another time under the same proof
        const struct
        {
            const char *what;
            server_context *server;
            std::string nonce;
            uint32_t from;
            int64_t now;
        } refused[] = {{"expired", ctx, n, peer, 1000000 + 301},
                       {"issued by another server", other, n, peer, 1000000},
                       {"taken to another address", ctx, n, otherPeer, 1000000},
                       {"a bare time", ctx, "1000000", peer, 1000000},
                       {"forged proof", ctx, forged, peer, 1000000},
                       {"moved in time", ctx, moved, peer, 1000100},
                       {"not yet issued", ctx, n, peer, 1000000 - 6}};
        for (const auto &r : refused) {
            // The flag starts as true so that the check after the call shows accept_nonce clearing
            // it, not merely leaving it alone.
            bool stale = true;
            QVERIFY2(!ws::accept_nonce(r.server, r.nonce.c_str(), "00000001", r.from, r.now, &stale), r.what);
            QVERIFY2(!stale, r.what); // not ours, not this peer's, or too old: no fresh one would help
        }
        // The counter must be exactly eight hex digits and not zero; nine digits, a letter beyond
        // f and a sign are refused. These attempts must not use anything up, since 00000001 is
        // still accepted for the same nonce right after them.
        for (const char *badCount : {"", "0", "00000000", "000000001", "0000000g", "-0000001"})
            QVERIFY2(!ws::accept_nonce(ctx, n.c_str(), badCount, peer, 1000000), badCount);
        QVERIFY(ws::accept_nonce(ctx, n.c_str(), "00000001", peer, 1000000 + 299));
        bool stale = false;
        QVERIFY(!ws::accept_nonce(ctx, n.c_str(), "00000001", peer, 1000000 + 299, &stale));
        QVERIFY(stale); // ours and fresh: only its counter is refused
        // The counter is hexadecimal in either case: 0000000A is 10, so jumping from 1 is allowed.
        // After that 9 is refused because a counter must exceed the highest one seen.
        QVERIFY(ws::accept_nonce(ctx, n.c_str(), "0000000A", peer, 1000000 + 299));
        QVERIFY(!ws::accept_nonce(ctx, n.c_str(), "00000009", peer, 1000000 + 299));

        // A flood of challenges to another peer takes nothing from a pending nonce.
        std::string pending = ws::issue_nonce(ctx, peer, 1000001);
        for (int i = 0; i < 20000; ++i)
            ws::issue_nonce(ctx, otherPeer, 1000001);
        QVERIFY(ws::accept_nonce(ctx, pending.c_str(), "00000001", peer, 1000002));

        // Counters are remembered for used nonces only, and boundedly: past the
        // bound the oldest of the peer that holds the most is forgotten, and from
        // then on refused (as stale), not started again. Another peer's
        // counters, used or still to come, are not touched.
        std::string waiting = ws::issue_nonce(ctx, peer, 1000003);
        std::string firstOfFlood;
        // Each of these nonces is answered, so each takes an entry. With those already held for
        // the first peer this passes the bound, and the flooding peer has to lose its own oldest.
        for (size_t i = 0; i < ws::kMaxNonces; ++i) {
            const std::string next = ws::issue_nonce(ctx, otherPeer, 1000003);
            if (i == 0)
                firstOfFlood = next;
            QVERIFY(ws::accept_nonce(ctx, next.c_str(), "00000001", otherPeer, 1000003));
        }
        QVERIFY(ws::accept_nonce(ctx, pending.c_str(), "00000002", peer, 1000003));
        // The counter of n continues at B after A, so its entry was kept through the flood and not
        // started afresh.
        QVERIFY(ws::accept_nonce(ctx, n.c_str(), "0000000B", peer, 1000003));
        QVERIFY(ws::accept_nonce(ctx, waiting.c_str(), "00000001", peer, 1000003));
        stale = false;
        QVERIFY(!ws::accept_nonce(ctx, firstOfFlood.c_str(), "00000002", otherPeer, 1000003, &stale));
        QVERIFY(stale);
        {
            // The table belongs to the context and is guarded by this mutex, so even a look at its
            // size takes the lock.
            std::lock_guard<std::mutex> lock(ctx->nonce_mutex);
            QVERIFY(ctx->nonces.size() <= ws::kMaxNonces);
        }
        // The peer's own first answered nonce goes once it is the one holding the most.
        for (size_t i = 0; i < ws::kMaxNonces; ++i) {
            const std::string next = ws::issue_nonce(ctx, peer, 1000004);
            QVERIFY(ws::accept_nonce(ctx, next.c_str(), "00000001", peer, 1000004));
        }
        // 0000000C would be the next valid counter for n, so the refusal comes from the forgotten
        // entry and not from a repeated number.
        QVERIFY(!ws::accept_nonce(ctx, n.c_str(), "0000000C", peer, 1000004, &stale));
        QVERIFY(stale);
        {
            std::lock_guard<std::mutex> lock(ctx->nonce_mutex);
            QVERIFY(ctx->nonces.size() <= ws::kMaxNonces);
        }
        ws_shutdown(other);
        ws_shutdown(ctx);
    }

    void threadStartFailureLeavesNoServer()
    {
        platform::FakeThreads fake;
        platform::ScopedBackend<platform::Threads> use(&fake);
        fake.failAll = true;
        // When its threads cannot be started, ws_start gives null, so there is no context to shut
        // down.
        QVERIFY(ws_start() == nullptr);
    }
};

// The macro creates a QCoreApplication without needing a display. defaults() depends on it,
// because applicationFilePath needs an application object.
QTEST_GUILESS_MAIN(TestWsOptions)
#include "tst_wsoptions.moc"
