// A stand-in for a run of the program that streams with the speakers muted:
// it captures the default sink with the speakers muted and runs the event
// loop under the program's own termination handling until it is ended.
// With --restore it does only what a fresh start does first.
#include "app/quitsignals.h"
#include "app/termination.h"
#include "platform/audio.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--restore") == 0) {
        restoreSoundLeftBehind();
        return 0;
    }
    QuitOnSignals quitOnSignals;
    std::unique_ptr<platform::AudioCapture> capture;
    if (platform::audio().openDefaultOutput(&capture) != platform::AudioResult::ok)
        return 2;
    platform::AudioFormat format;
    if (capture->start(&format) != platform::AudioResult::ok)
        return 3;
    if (capture->setSpeakersMuted(true) != platform::AudioResult::ok)
        return 4;
    std::puts("muted");
    std::fflush(stdout);
    // Keep taking packets, as the capture loop of a stream does.
    QTimer drain;
    QObject::connect(&drain, &QTimer::timeout, [&] {
        uint32_t frames = 0;
        while (capture->nextPacketFrames(&frames) == platform::AudioResult::ok && frames > 0) {
            const uint8_t *data = nullptr;
            bool silent = false;
            capture->getBuffer(&data, &frames, &silent);
            capture->releaseBuffer();
        }
    });
    drain.start(10);
    const int code = app.exec();
    capture.reset(); // as the stream's end does
    restoreSoundLeftBehind();
    return code;
}
