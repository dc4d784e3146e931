// The cookie: its "Set-Cookie" text, the splitter of cookie texts, and the
// parsing constructor with its exact attribute names.
#include "web/http/httpcookie.h"

#include <QtTest>

// Makes the type known to Qt's meta-type system, which addColumn and QFETCH need to carry a cookie
// through a test table.
Q_DECLARE_METATYPE(HttpCookie)

class TestHttpCookie : public QObject
{
    Q_OBJECT

private slots:
    // The rows pin the output order Comment, Domain, Max-Age, Path, Secure, Version, which is not
    // the order of the constructor's arguments. Unset attributes are left out, but Version is
    // written even for a default cookie, and an age of -1 is written too.
    void setCookieText_data()
    {
        QTest::addColumn<HttpCookie>("cookie");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("default") << HttpCookie() << QByteArray("=; Version=1");
        QTest::newRow("name, age, path") << HttpCookie("sid", "42", 3600, "/")
                                         << QByteArray("sid=42; Max-Age=3600; Path=/; Version=1");
        QTest::newRow("every attribute")
            << HttpCookie("a", "b", 10, "/p", "note", "example.test", true)
            << QByteArray("a=b; Comment=note; Domain=example.test; Max-Age=10; Path=/p; Secure; Version=1");
        QTest::newRow("negative age is written") << HttpCookie("a", "b", -1)
                                                 << QByteArray("a=b; Max-Age=-1; Version=1");
    }
    void setCookieText()
    {
        QFETCH(HttpCookie, cookie);
        QFETCH(QByteArray, text);
        QCOMPARE(cookie.toSetCookieText(), text);
    }

    // In the first row the ';' between quotes does not split, the quotes themselves vanish, blanks
    // around a part are trimmed, and the empty part inside ";;" gives no entry, so three parts
    // remain.
    void split_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QList<QByteArray>>("parts");
        QTest::newRow("quotes keep ';', empty parts dropped")
            << QByteArray("a=1; b=\"x;y\" ;; c") << QList<QByteArray>{"a=1", "b=x;y", "c"};
        QTest::newRow("empty") << QByteArray("") << QList<QByteArray>{};
        QTest::newRow("only separators and blanks") << QByteArray(" ; ;") << QList<QByteArray>{};
        QTest::newRow("unclosed quote runs to the end")
            << QByteArray("a=\"x; y") << QList<QByteArray>{"a=x; y"};
        QTest::newRow("trailing part trimmed") << QByteArray("a=1;  b=2  ") << QList<QByteArray>{"a=1", "b=2"};
    }
    void split()
    {
        QFETCH(QByteArray, source);
        QFETCH(QList<QByteArray>, parts);
        QCOMPARE(HttpCookie::splitCookieText(source), parts);
    }

    void parse()
    {
        // Has to be set before the constructor runs. The test also fails if this warning never
        // comes.
        QTest::ignoreMessage(QtWarningMsg, "HttpCookie: Ignoring unknown foo=bar");
        const HttpCookie c("sid=42; Path=/; Secure; foo=bar");
        QCOMPARE(c.name(), QByteArray("sid"));
        QCOMPARE(c.value(), QByteArray("42"));
        QCOMPARE(c.path(), QByteArray("/"));
        QVERIFY(c.secure());
        QCOMPARE(c.version(), 1);

        // Blanks around '=' and before ';' belong to neither name nor value.
        const HttpCookie all("x = 1 ; Comment=c; Domain=d; Max-Age=77; Version=2");
        QCOMPARE(all.name(), QByteArray("x"));
        QCOMPARE(all.value(), QByteArray("1"));
        QCOMPARE(all.comment(), QByteArray("c"));
        QCOMPARE(all.domain(), QByteArray("d"));
        QCOMPARE(all.maxAge(), 77);
        QCOMPARE(all.version(), 2);

        // An age that is no number becomes 0 and is not reported.
        const HttpCookie badAge("x=1; Max-Age=soon");
        QCOMPARE(badAge.maxAge(), 0);
    }

    // Attribute names are exact: "path" is a name, not the Path attribute.
    void attributeNamesAreCaseSensitive()
    {
        // While the cookie has no name yet, the unknown "path" supplies it. In the second cookie
        // "sid" has taken that place, so the same text is only warned about.
        const HttpCookie first("path=/x");
        QCOMPARE(first.name(), QByteArray("path"));
        QCOMPARE(first.value(), QByteArray("/x"));
        QVERIFY(first.path().isEmpty());

        QTest::ignoreMessage(QtWarningMsg, "HttpCookie: Ignoring unknown path=/x");
        const HttpCookie second("sid=1; path=/x");
        QCOMPARE(second.name(), QByteArray("sid"));
        QVERIFY(second.path().isEmpty());
    }

    // Every attribute is set, so one that the parser dropped would be missing from the second
    // text.
    void roundTrip()
    {
        const HttpCookie original("sid", "42", 3600, "/", "c", "d", true);
        const HttpCookie parsed(original.toSetCookieText());
        QCOMPARE(parsed.toSetCookieText(), original.toSetCookieText());
    }

    // This literal has to change together with the library's version.
    void version() { QCOMPARE(QByteArray(serverLibraryVersion()), QByteArray("1.6.1")); }
};

QTEST_GUILESS_MAIN(TestHttpCookie)
#include "tst_httpcookie.moc"
