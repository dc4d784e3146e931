// A screen larger than 1920 x 1080 is sent at 1920 x 1080.
#include "core/video/desktop_namager.h"
#include "pipeline_fixture.h"

using namespace pipeline_test;

// Paints an oversized screen in one colour, mirrors it to a local receiver, and examines the
// recording only after the stream has stopped.
class TestVideoPipelineLarge : public QObject
{
    Q_OBJECT
private slots:
    // Both sides shrink by 4/3 (2560 to 1920, 1440 to 1080), so the proportions stay.
    void largeScreenIsScaledDown()
    {
        // Comes before the sender is built, whose settings must then show 5 fps.
        useSettings({{"Video/fps", 5}});
        Painter painter;
        painter.fill(0, 0, 2560, 1440, 0x00c08000);
        Receiver receiver;
        QVERIFY(receiver.start());
        desktop_namager video(receiver.peer.address());
        QCOMPARE(video.settings().fps, 5);
        video.startMirror();
        QVERIFY(receiver.packets(3).size() >= 3);
        video.stopMirror();
        QCOMPARE(video.status(), 0);
        QCOMPARE(probe(receiver.dump), QStringLiteral("h264,1920,1080"));
        QVERIFY(near(lastFrameMean(receiver.dump, 1920, 1080, QRect(200, 200, 800, 400)), 0xc08000));
    }
};

QTEST_MAIN(TestVideoPipelineLarge)
#include "tst_video_pipeline_large.moc"
