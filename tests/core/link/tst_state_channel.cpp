// The receiver state channel (TCP 52030): any message clears isMirroring for
// good; no receiver, or one that closes, changes nothing.
#include "core/link/mirrorstatemanager.h"
#include "linktestutil.h"
#include "receiverpeer.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {
const QString kService = QStringLiteral("state");
}

class TestStateChannel : public QObject
{
    Q_OBJECT
private slots:
    void messageClearsFlag();
    void noReceiver();
    void receiverClosesChannel();
};

void TestStateChannel::messageClearsFlag()
{
    ReceiverPeer peer;
    QVERIFY(peer.start({QStringLiteral("--services"), kService}));
    auto manager = std::make_unique<MirrorStateManager>(peer.address());
    QVERIFY(!peer.waitForRecords(kService, QStringLiteral("connect"), 1, 10000).isEmpty());
    linktest::settle(300);
    QCOMPARE(manager->isMirroring.loadAcquire(), 1);

    peer.call(kService, QStringLiteral("push"), QJsonObject{{QStringLiteral("text"), "mirror stopped by user"}});
    QTRY_COMPARE_WITH_TIMEOUT(manager->isMirroring.loadAcquire(), 0, 5000);

    // The channel keeps reading after the first message: a later one is handled the same way
    // (the flag is set back here only to see that).
    manager->isMirroring.storeRelease(1);
    peer.call(kService, QStringLiteral("push"), QJsonObject{{QStringLiteral("text"), "more"}});
    QTRY_COMPARE_WITH_TIMEOUT(manager->isMirroring.loadAcquire(), 0, 5000);

    // Destroying it while connected returns and closes the connection; we never wrote.
    manager.reset();
    QVERIFY(!peer.waitForRecords(kService, QStringLiteral("closed"), 1, 5000).isEmpty());
    QCOMPARE(linktest::countKind(peer, kService, QStringLiteral("data")), 0);
}

void TestStateChannel::noReceiver()
{
    ReceiverPeer peer;
    QVERIFY(peer.start({QStringLiteral("--services"), kService}));
    QVERIFY(peer.stopService(kService));
    auto manager = std::make_unique<MirrorStateManager>(peer.address());
    linktest::settle(800);
    QCOMPARE(manager->isMirroring.loadAcquire(), 1);
    manager.reset();

    // Destroyed right after construction: the thread may not have reached its loop yet.
    for (int i = 0; i < 5; ++i)
        MirrorStateManager quick(peer.address());
}

void TestStateChannel::receiverClosesChannel()
{
    ReceiverPeer peer;
    QVERIFY(peer.start({QStringLiteral("--services"), kService}));
    auto manager = std::make_unique<MirrorStateManager>(peer.address());
    QVERIFY(!peer.waitForRecords(kService, QStringLiteral("connect"), 1, 10000).isEmpty());
    peer.call(kService, QStringLiteral("close"));
    linktest::settle(500);
    QCOMPARE(manager->isMirroring.loadAcquire(), 1);
}

QTEST_GUILESS_MAIN(TestStateChannel)
#include "tst_state_channel.moc"
