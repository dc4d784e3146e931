// Sessions: shared handles, the store's cookie handling, and expiry of idle
// sessions on the cleanup tick, with a hand-stepped calendar clock.
#include "httptestutil.h"
#include "platform/fake/fake_wallclock.h"
#include "web/http/httprequest.h"
#include "web/qtserver/httpresponsewriter.h"
#include "web/qtserver/httpsessionstore.h"

#include <QRegularExpression>
#include <QtTest>

#include <memory>

using httptest::SocketPair;

class TestHttpSession : public QObject
{
    Q_OBJECT

private:
    SocketPair pair;
    platform::FakeWallClock clock;
    std::unique_ptr<platform::ScopedBackend<platform::WallClock>> useClock;
    std::unique_ptr<QSettings> settings;

    std::unique_ptr<HttpRequest> request(const QByteArray &cookieHeader = QByteArray())
    {
        QByteArray bytes = "GET / HTTP/1.1\r\n";
        if (!cookieHeader.isEmpty())
            bytes += "Cookie: " + cookieHeader + "\r\n";
        bytes += "\r\n";
        std::unique_ptr<HttpRequest> r(new HttpRequest(nullptr));
        if (!pair.deliver(bytes))
            return nullptr;
        while (pair.near->bytesAvailable() && r->getStatus() != HttpRequest::complete)
            r->readFromSocket(pair.near);
        return r;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(pair.open());
        useClock.reset(new platform::ScopedBackend<platform::WallClock>(&clock));
        settings.reset(new QSettings(QDir(QDir::tempPath()).filePath("sessions.ini"), QSettings::IniFormat));
    }

    void handlesShareData()
    {
        HttpSession null;
        QVERIFY(null.isNull());
        QCOMPARE(null.lastAccess(), qint64(0));
        null.storeValue("k", 1);
        QVERIFY(!null.hasValue("k"));
        QVERIFY(!null.fetchValue("k").isValid());

        HttpSession a(true);
        QVERIFY(!a.isNull());
        QVERIFY(QRegularExpression("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$")
                    .match(QString::fromLatin1(a.sessionId()))
                    .hasMatch());
        QCOMPARE(a.lastAccess(), clock.msecsSinceEpoch());
        HttpSession b(a);
        b.storeValue("user", QStringLiteral("ann"));
        QCOMPARE(a.fetchValue("user").toString(), QStringLiteral("ann"));
        QCOMPARE(a.allValues().size(), 1);
        a.removeValue("user");
        QVERIFY(!b.hasValue("user"));
        QCOMPARE(HttpSession(true).sessionId().size(), 38);
        QVERIFY(HttpSession(true).sessionId() != a.sessionId());
    }

    // Assigning over the last handle of other data frees those data at once.
    void assignmentFreesLastReference()
    {
        HttpSession keep(true);
        HttpSession other(true);
        clock.advance(5000);
        QTest::ignoreMessage(QtDebugMsg, "HttpSession: deleting data");
        other = keep;
        QCOMPARE(other.sessionId(), keep.sessionId());
        QCOMPARE(keep.lastAccess(), clock.msecsSinceEpoch());
        other = other; // self-assignment keeps the data
        QCOMPARE(other.sessionId(), keep.sessionId());
    }

    void noCookieNoCreate()
    {
        HttpSessionStore store(settings.get());
        auto r = request();
        QVERIFY(r);
        HttpResponseWriter response(pair.near);
        QVERIFY(store.sessionFor(*r, response, false).isNull());
        QVERIFY(response.getCookies().isEmpty());
    }

    void createSetsCookie()
    {
        HttpSessionStore store(settings.get());
        auto r = request();
        QVERIFY(r);
        HttpResponseWriter response(pair.near);
        const HttpSession session = store.sessionFor(*r, response, true);
        QVERIFY(!session.isNull());
        QVERIFY(response.getCookies().contains("sessionid"));
        QCOMPARE(response.getCookies().value("sessionid").toSetCookieText(),
                 "sessionid=" + session.sessionId() + "; Max-Age=3600; Version=1");

        // The same client comes back: same session, cookie refreshed.
        auto again = request("sessionid=" + session.sessionId());
        QVERIFY(again);
        HttpResponseWriter second(pair.near);
        clock.advance(1000);
        const HttpSession found = store.sessionFor(*again, second, true);
        QCOMPARE(found.sessionId(), session.sessionId());
        QCOMPARE(found.lastAccess(), clock.msecsSinceEpoch());
        QCOMPARE(second.getCookies().value("sessionid").value(), session.sessionId());

        QCOMPARE(store.sessionById(session.sessionId()).sessionId(), session.sessionId());
        store.removeSession(session);
        QVERIFY(store.sessionById(session.sessionId()).isNull());
    }

    void unknownIdIsNoId()
    {
        HttpSessionStore store(settings.get());
        auto r = request("sessionid={not-a-session}");
        QVERIFY(r);
        HttpResponseWriter response(pair.near);
        QTest::ignoreMessage(QtDebugMsg, "HttpSessionStore: received invalid session cookie with ID {not-a-session}");
        QVERIFY(store.sessionIdFor(*r, response).isEmpty());
        QTest::ignoreMessage(QtDebugMsg, "HttpSessionStore: received invalid session cookie with ID {not-a-session}");
        QVERIFY(store.sessionFor(*r, response, false).isNull());
    }

    // The cookie the response already sets names the client, not the one it sent.
    void responseCookieWins()
    {
        HttpSessionStore store(settings.get());
        auto first = request();
        QVERIFY(first);
        HttpResponseWriter firstResponse(pair.near);
        const HttpSession a = store.sessionFor(*first, firstResponse, true);
        const HttpSession b = store.sessionFor(*first, firstResponse, true);
        QCOMPARE(b.sessionId(), a.sessionId());

        auto r = request("sessionid=" + a.sessionId());
        QVERIFY(r);
        HttpResponseWriter response(pair.near);
        const HttpSession other = store.sessionFor(*request(), response, true);
        QCOMPARE(store.sessionIdFor(*r, response), other.sessionId());
    }

    void settingsShapeTheCookie()
    {
        QSettings custom(QDir(QDir::tempPath()).filePath("custom.ini"), QSettings::IniFormat);
        custom.setValue("cookieName", "sid");
        custom.setValue("expirationTime", 120000);
        custom.setValue("cookiePath", "/app");
        custom.setValue("cookieDomain", "example.test");
        custom.setValue("cookieComment", "hi");
        HttpSessionStore store(&custom);
        auto r = request();
        QVERIFY(r);
        HttpResponseWriter response(pair.near);
        const HttpSession s = store.sessionFor(*r, response, true);
        QCOMPARE(response.getCookies().value("sid").toSetCookieText(),
                 "sid=" + s.sessionId() + "; Comment=hi; Domain=example.test; Max-Age=120; Path=/app; Version=1");
    }

    void idleSessionsExpire()
    {
        HttpSessionStore store(settings.get());
        auto r = request();
        QVERIFY(r);
        HttpResponseWriter response(pair.near);
        const HttpSession idle = store.sessionFor(*r, response, true);
        HttpResponseWriter response2(pair.near);
        const HttpSession busy = store.sessionFor(*request(), response2, true);
        QVERIFY(idle.sessionId() != busy.sessionId());

        // The busy one is used every minute for 70 minutes; the idle one never again.
        for (int minute = 0; minute < 70; ++minute) {
            clock.advance(60000);
            QVERIFY(!store.sessionById(busy.sessionId()).isNull());
            store.sessionTimerEvent();
        }
        QVERIFY(store.sessionById(idle.sessionId()).isNull());
        QVERIFY(!store.sessionById(busy.sessionId()).isNull());
        // A handle kept by a caller still holds its data.
        QVERIFY(!idle.isNull());
        QVERIFY(!idle.sessionId().isEmpty());

        // Exactly the expiration time is not yet too long.
        HttpResponseWriter response3(pair.near);
        const HttpSession edge = store.sessionFor(*request(), response3, true);
        clock.advance(3600000);
        store.sessionTimerEvent();
        QVERIFY(!store.sessionById(edge.sessionId()).isNull());
        clock.advance(3600001);
        store.sessionTimerEvent();
        QVERIFY(store.sessionById(edge.sessionId()).isNull());
    }
};

QTEST_GUILESS_MAIN(TestHttpSession)
#include "tst_httpsession.moc"
