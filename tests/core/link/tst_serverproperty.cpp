// Parsing a Windows receiver's property text into ServerProperty.
#include "core/link/serverproperty.h"

#include <QtTest>

// Each case builds a ServerProperty from one string of key=value pairs joined by '&' and checks
// the fields it fills. The _data() slots supply rows, and Qt Test runs the slot named without that
// suffix once per row.
class TestServerProperty : public QObject
{
    Q_OBJECT
private slots:
    void fields();
    void resolution_data();
    void resolution();
    void moderator_data();
    void moderator();
};

void TestServerProperty::fields()
{
    // "junk" has no '=' and "=nokey" has no key. Both come before the last server_name, so parsing
    // has to carry on past them for "Later name" to win.
    const ServerProperty p(QStringLiteral(
        " server_name = Salle de réunion 会议室 &server_feature=16384&server_system_os=Windows 11"
        "&server_verison_des=Pro build&server_version_num=2.3.1&server_activated=true"
        "&server_resolution=1920x1080&server_broadcast=true&junk&=nokey&server_name=Later name"));
    QCOMPARE(p.serverName, QStringLiteral("Later name")); // a repeated key: the later value wins
    QCOMPARE(p.serverFeature, QStringLiteral("16384"));
    QCOMPARE(p.systemOs, QStringLiteral("Windows 11"));
    QCOMPARE(p.versionDescription, QStringLiteral("Pro build"));
    QCOMPARE(p.versionNumber, QStringLiteral("2.3.1"));
    QVERIFY(p.activated);
    QVERIFY(p.broadcast);
    QCOMPARE(p.width, 1920);
    QCOMPARE(p.height, 1080);

    // Spaces around the key and the value are cut off, while those inside the name stay. "True"
    // fails on its case and "true x" on the extra text.
    const ServerProperty q(QStringLiteral(" server_name = Salle de réunion 会议室 &server_activated=True"
                                          "&server_broadcast= true x"));
    QCOMPARE(q.serverName, QStringLiteral("Salle de réunion 会议室"));
    QVERIFY(!q.activated);  // only exactly "true"
    QVERIFY(!q.broadcast);
    QVERIFY(q.systemOs.isEmpty());
    QVERIFY(q.versionNumber.isEmpty());

    // The braces matter: with round brackets this line would declare a function instead of an
    // object.
    const ServerProperty empty{QString()};
    QVERIFY(empty.serverName.isEmpty());
    QCOMPARE(empty.width, 0);
    QVERIFY(!empty.isModerator());
}

void TestServerProperty::resolution_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("plain") << "1280x720" << 1280 << 720;
    QTest::newRow("capital X") << "2560X1440" << 2560 << 1440;
    QTest::newRow("three numbers") << "1920x1080x60" << 0 << 0;
    QTest::newRow("no separator") << "1920" << 0 << 0;
    QTest::newRow("empty") << "" << 0 << 0;
    QTest::newRow("not numbers") << "widexhigh" << 0 << 0;
    // The two sides are read separately: the empty one gives 0 while 1080 is kept, so a height can
    // come without a width.
    QTest::newRow("one side missing") << "x1080" << 0 << 1080;
}

void TestServerProperty::resolution()
{
    QFETCH(QString, value);
    QFETCH(int, width);
    QFETCH(int, height);
    const ServerProperty p(QStringLiteral("server_name=a&server_resolution=") + value);
    QCOMPARE(p.width, width);
    QCOMPARE(p.height, height);

    const ServerProperty missing(QStringLiteral("server_name=a"));
    QCOMPARE(missing.width, 0);
    QCOMPARE(missing.height, 0);
}

void TestServerProperty::moderator_data()
{
    QTest::addColumn<QString>("feature");
    QTest::addColumn<bool>("moderator");
    QTest::newRow("bit 14 alone") << "16384" << true;
    QTest::newRow("bit 14 among others") << "16897" << true; // 0x4201
    QTest::newRow("bit 14 clear") << "16383" << false;
    QTest::newRow("hexadecimal text") << "0x4000" << false;
    // Taken as base 16 this would be 0x4000, which has bit 14 set. As decimal, 4000 is below
    // 16384, so the bit is clear.
    QTest::newRow("hex digits read as decimal") << "4000" << false;
    QTest::newRow("not a number") << "moderated" << false;
    QTest::newRow("empty") << "" << false;
}

void TestServerProperty::moderator()
{
    QFETCH(QString, feature);
    QFETCH(bool, moderator);
    const ServerProperty p(QStringLiteral("server_feature=") + feature);
    QCOMPARE(p.isModerator(), moderator);
}

QTEST_GUILESS_MAIN(TestServerProperty)
#include "tst_serverproperty.moc"
