// The receiver's 8-byte input messages, injected into fake platform services:
// any sequence of them, on screens of any size, must neither crash nor overflow.
#include "core/input/pointercontrl.h"
#include "fuzzsupport.h"
#include "platform/fake/fake_input.h"
#include "platform/fake/fake_servicemanager.h"
#include "platform/fake/fake_touch.h"
#include "platform/fake/fake_windowinfo.h"
#include "platform/registry.h"

#include <QCoreApplication>
#include <QSemaphore>

#include <cstdlib>

namespace {

struct World
{
    platform::FakeInput input;
    platform::FakeTouch touch;
    platform::FakeWindowInfo windows;
    platform::FakeServiceManager services;
    platform::ScopedBackend<platform::Input> useInput{&input};
    platform::ScopedBackend<platform::Touch> useTouch{&touch};
    platform::ScopedBackend<platform::WindowInfo> useWindows{&windows};
    platform::ScopedBackend<platform::ServiceManager> useServices{&services};
    pointercontrl *channel = nullptr;
};

World *world = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(fuzz::quiet);
    world = new World;
    // Nothing listens on the receiver side: the channel only takes our messages.
    world->channel = new pointercontrl(QStringLiteral("127.0.0.1"));
    // Wait until the channel's thread runs its event loop: what Qt sets up lazily
    // on the way (the locale) then exists before the exit handler below, which
    // therefore ends the thread before any of it is torn down.
    QSemaphore running;
    QMetaObject::invokeMethod(world->channel, [&running] { running.release(); }, Qt::QueuedConnection);
    if (!running.tryAcquire(1, 10000))
        std::abort();
    std::atexit([] {
        delete world->channel;
        delete world;
        world = nullptr;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Bytes in(data, size);
    const int width = in.byte() * 16, height = in.byte() * 16;
    world->input.setScreen(QRect(in.byte(), in.byte(), width, height));
    while (!in.empty()) {
        const QByteArray message = in.take(8).leftJustified(8, '\0');
        world->channel->handleMessage(reinterpret_cast<const uchar *>(message.constData()));
    }
    world->input.clear();
    world->touch.clear();
    return 0;
}
