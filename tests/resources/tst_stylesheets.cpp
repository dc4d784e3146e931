// The style sheets as the program serves them: blue as written, the derived ones
// made from it and the colour table at build time. Each must stay byte for byte
// the sheet users have had so far, so each is held to the digest of that sheet.
#include <QCryptographicHash>
#include <QFile>
#include <QtTest>

class TestStyleSheets : public QObject
{
    Q_OBJECT
private slots:
    void servedSheetIsUnchanged_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("sha256");
        QTest::newRow("blue") << "blue" << QByteArray("47e4bf66b54cbfb23c55521499230842170a1174676b3bb3833cf38d7f10d8b3");
        QTest::newRow("gray") << "gray" << QByteArray("0f888ffc052b3462fb45d76e384ea121ec7f22e8a0f289d18ca54ba3c6bd1819");
        QTest::newRow("black") << "black" << QByteArray("0799a96258041d5e75ddd45899efd086c9e1ca00bea94ea0ae1c8137cb41c855");
        QTest::newRow("navy") << "navy" << QByteArray("1414c2b277e1e7f831a808d6520d9b4a996abbeeeda35cba457150aa72bca853");
    }
    void servedSheetIsUnchanged()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, sha256);
        QFile sheet(QStringLiteral(":/res/%1.css").arg(name));
        QVERIFY2(sheet.open(QIODevice::ReadOnly), qPrintable(sheet.fileName()));
        const QByteArray text = sheet.readAll();
        QCOMPARE(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex(), sha256);
    }

    // The derived sheets keep every rule of the blue one: only the opening comment and
    // the colours differ, so a sheet that lost or doubled a rule shows here by name.
    void derivedSheetsKeepTheRules_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("gray") << "gray";
        QTest::newRow("black") << "black";
        QTest::newRow("navy") << "navy";
    }
    void derivedSheetsKeepTheRules()
    {
        QFETCH(QString, name);
        auto skeleton = [](const QString &file) {
            QFile sheet(file);
            if (!sheet.open(QIODevice::ReadOnly))
                return QString();
            QString text = QString::fromLatin1(sheet.readAll());
            text = text.mid(text.indexOf(QLatin1String("*/")) + 2);
            text.replace(QRegularExpression(QStringLiteral("#[0-9A-Fa-f]{6}|rgba\\([0-9,]+\\)")), QStringLiteral("C"));
            return text;
        };
        const QString blue = skeleton(QStringLiteral(":/res/blue.css"));
        QVERIFY(!blue.isEmpty());
        QCOMPARE(skeleton(QStringLiteral(":/res/%1.css").arg(name)), blue);
    }
};

QTEST_APPLESS_MAIN(TestStyleSheets)
#include "tst_stylesheets.moc"
