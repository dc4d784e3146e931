// PulseAudio backend of the sound capture. The capture records the monitor of the
// default sink. "Muting the speakers" cannot be a sink mute (a muted sink's
// monitor carries silence), so it loads a private null sink shaped like the
// default one, makes it the default, moves the default sink's streams there and
// records its monitor instead; unmuting puts all of that back and unloads it.
// The private sink carries the name of the sink it replaced and the process id
// in its own name, so that a later run can undo what a killed one left behind.
// One connection per capture, driven only by the capture's own thread.
#include "platform/audio.h"
#include "logging/logger.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using platform::AudioResult;

// Limits one wait, not a whole call: mute() makes several in a row, so against a stalled server it
// can block for a multiple of this.
const int kWaitMs = 3000;
// Packets of about 10 ms, like a shared-mode device period.
const pa_usec_t kFragmentUsec = 10000;

// Atomic because captures on different threads share it; together with the process id it keeps two
// captures of one process from choosing the same sink name.
std::atomic<int> sNullSinkCounter{0};
const char kNullSinkPrefix[] = "telvano_capture_";
// The property of the private sink that names the sink it stands in for.
const char kRestoreProperty[] = "telvano.restore_sink";

struct SinkEntry
{
    uint32_t index = PA_INVALID_INDEX;
    uint32_t ownerModule = PA_INVALID_INDEX;
    std::string name;
    std::string restore; // for a private sink: the sink it replaced
};

// PulseAudio calls this once per sink with eol 0, then a last time with eol nonzero and no info.
// The info is only valid during the call, so the strings are copied.
void onSinkEntry(pa_context *, const pa_sink_info *info, int eol, void *userdata)
{
    if (eol != 0 || !info)
        return;
    SinkEntry entry;
    entry.index = info->index;
    entry.ownerModule = info->owner_module;
    entry.name = info->name ? info->name : "";
    if (const char *restore = pa_proplist_gets(info->proplist, kRestoreProperty))
        entry.restore = restore;
    static_cast<std::vector<SinkEntry> *>(userdata)->push_back(entry);
}

bool isPrivateSink(const std::string &name)
{
    // The -1 leaves out the terminating zero of the array. A name shorter than the prefix compares
    // unequal.
    return name.compare(0, sizeof(kNullSinkPrefix) - 1, kNullSinkPrefix) == 0;
}

std::string exeOf(const std::string &pid)
{
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // process that has ended, or whose link cannot be read, gives an empty string.
    const ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), path, sizeof(path) - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// A private sink belongs to a live capture when its process (the number after the prefix)
// is another running instance of this program; everything else is left behind.
bool ownedByAnotherLiveRun(const std::string &name)
{
    // The name must have passed isPrivateSink() first, since substr throws when it is shorter than
    // the prefix. "telvano_capture_4242_1" leaves "4242_1", and the part before the underscore
    // gives process 4242.
    const std::string rest = name.substr(sizeof(kNullSinkPrefix) - 1);
    const std::string pid = rest.substr(0, rest.find('_'));
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Our own id counts as left behind, because ids are reused and a killed run may have had the
    // same one. Restoring while a capture of this process is muted would therefore take down its
    // sink too.
    if (pid == std::to_string(getpid()))
        return false;
    // Comparing executables catches an id that now belongs to some other program. The check for an
    // empty path keeps two failed lookups from passing as a match.
    const std::string self = exeOf("self");
    return !self.empty() && exeOf(pid) == self;
}

// Whether a sink name can stand in a property value of the module arguments unquoted.
bool plainName(const std::string &name)
{
    return !name.empty() && name.find_first_of(" \t\r\n'\"\\") == std::string::npos;
}

// What a lookup of one sink yields. found stays false when the server knows no such sink or the
// query fails, and the other fields then keep their defaults.
struct SinkData
{
    bool found = false;
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string monitor;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

struct StreamPlace
{
    uint32_t index;
    uint32_t sink;
};

void onServerInfo(pa_context *, const pa_server_info *info, void *userdata)
{
    auto *name = static_cast<std::string *>(userdata);
    if (info && info->default_sink_name)
        *name = info->default_sink_name;
}

void onSinkInfo(pa_context *, const pa_sink_info *info, int eol, void *userdata)
{
    auto *sink = static_cast<SinkData *>(userdata);
    if (eol != 0 || !info)
        return;
    sink->found = true;
    sink->index = info->index;
    sink->name = info->name ? info->name : "";
    sink->monitor = info->monitor_source_name ? info->monitor_source_name : "";
    sink->spec = info->sample_spec;
    sink->map = info->channel_map;
}

// Collects the index of each playback stream with the index of the sink it plays on, which is what
// mute() and unmute() filter by.
void onSinkInputInfo(pa_context *, const pa_sink_input_info *info, int eol, void *userdata)
{
    if (eol != 0 || !info)
        return;
    static_cast<std::vector<StreamPlace> *>(userdata)->push_back({info->index, info->sink});
}

// Receives the index of a loaded module. A load that the server refuses also completes, with
// PA_INVALID_INDEX, so the caller has to check the value as well as the wait.
void onIndex(pa_context *, uint32_t index, void *userdata)
{
    *static_cast<uint32_t *>(userdata) = index;
}

// Keeps the server's verdict apart from completion: an operation can finish and still have been
// refused, which is why callers test both wait() and success.
void onSuccess(pa_context *, int success, void *userdata)
{
    *static_cast<int *>(userdata) = success;
}

class PulseCapture : public platform::AudioCapture
{
public:
    ~PulseCapture() override;

    AudioResult connect();
    int restoreLeftBehind();

    AudioResult start(platform::AudioFormat *format) override;
    AudioResult nextPacketFrames(uint32_t *frames) override;
    AudioResult getBuffer(const uint8_t **data, uint32_t *frames, bool *silent) override;
    void releaseBuffer() override;
    void stop() override;
    bool speakersMuted() override { return mMuted; }
    AudioResult setSpeakersMuted(bool muted) override;

private:
    bool contextReady() const;
    // Runs the main loop until done() holds, the connection fails or time runs out.
    template <class Done>
    bool iterateUntil(Done done, int timeoutMs = kWaitMs);
    // Waits for one operation; true when it completed.
    bool wait(pa_operation *op);
    std::string defaultSinkName();
    SinkData sinkByName(const std::string &name);
    std::vector<StreamPlace> sinkInputs();
    bool moveSinkInput(uint32_t index, const std::string &sink);
    bool moveCapture(const std::string &source);
    AudioResult mute();
    AudioResult unmute();
    std::vector<SinkEntry> sinks();

    pa_mainloop *mLoop = nullptr;
    pa_context *mContext = nullptr;
    pa_stream *mStream = nullptr;
    // Not refreshed later: the stream format, the shape of the private sink and the place streams
    // return to all come from this one lookup.
    SinkData mSink;        // the default sink found at connection
    size_t mFrameBytes = 0;
    bool mPeeked = false;  // a fragment is held between getBuffer and releaseBuffer

    bool mMuted = false;
    // Meaningful only while mMuted is set, as are the two names below.
    uint32_t mNullModule = PA_INVALID_INDEX;
    std::string mNullSink;
    std::string mRestoreDefault; // the default sink before the mute
};

PulseCapture::~PulseCapture()
{
    // The order matters: unmuting needs a live connection and may move the stream, the stream
    // belongs to the context, and the context runs on the loop, so the loop is freed last.
    if (mMuted)
        unmute();
    stop();
    if (mContext) {
        pa_context_disconnect(mContext);
        pa_context_unref(mContext);
    }
    if (mLoop)
        pa_mainloop_free(mLoop);
}

bool PulseCapture::contextReady() const
{
    return mContext && pa_context_get_state(mContext) == PA_CONTEXT_READY;
}

template <class Done>
bool PulseCapture::iterateUntil(Done done, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole wait, on a clock that does not jump with the system time.
    // Unrelated events wake the loop but cannot extend it, as the rest is computed anew each
    // round.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        // The prepare step takes its timeout in microseconds: the full 3000 ms are 3000000, which
        // fits an int.
        if (pa_mainloop_prepare(mLoop, int(left)) < 0 || pa_mainloop_poll(mLoop) < 0 ||
            pa_mainloop_dispatch(mLoop) < 0)
            return false;
    }
    return true;
}

bool PulseCapture::wait(pa_operation *op)
{
    // The library returns no operation when a request could not even be sent, so callers can pass
    // its result straight in.
    if (!op)
        return false;
    iterateUntil([&] {
        return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !PA_CONTEXT_IS_GOOD(pa_context_get_state(mContext));
    });
    // The state decides, not the result of the loop, which also ends when the connection fails.
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    // Cancelling is essential after a timeout: the callback writes into a local variable of the
    // caller, and a late answer would otherwise hit a stack frame that is gone.
    if (!done)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
}

std::string PulseCapture::defaultSinkName()
{
    std::string name;
    wait(pa_context_get_server_info(mContext, onServerInfo, &name));
    return name;
}

// An empty name, as defaultSinkName() gives on failure, comes back as not found without asking the
// server.
SinkData PulseCapture::sinkByName(const std::string &name)
{
    SinkData sink;
    if (!name.empty())
        wait(pa_context_get_sink_info_by_name(mContext, name.c_str(), onSinkInfo, &sink));
    return sink;
}

std::vector<StreamPlace> PulseCapture::sinkInputs()
{
    std::vector<StreamPlace> inputs;
    wait(pa_context_get_sink_input_info_list(mContext, onSinkInputInfo, &inputs));
    return inputs;
}

bool PulseCapture::moveSinkInput(uint32_t index, const std::string &sink)
{
    int success = 0;
    return wait(pa_context_move_sink_input_by_name(mContext, index, sink.c_str(), onSuccess, &success)) && success;
}

bool PulseCapture::moveCapture(const std::string &source)
{
    // Muting without a running stream is valid, so having nothing to move counts as success.
    if (!mStream)
        return true;
    int success = 0;
    const uint32_t index = pa_stream_get_index(mStream);
    return wait(pa_context_move_source_output_by_name(mContext, index, source.c_str(), onSuccess, &success)) &&
           success;
}

// A failure leaves what was created so far in the members for the destructor to free. With
// noDevice the connection itself is up, and restoreLeftBehind() can still use it.
AudioResult PulseCapture::connect()
{
    mLoop = pa_mainloop_new();
    if (!mLoop)
        return AudioResult::error;
    mContext = pa_context_new(pa_mainloop_get_api(mLoop), "TelvanoSender");
    if (!mContext)
        return AudioResult::error;
    // Never start a sound server of our own: no server means no sound.
    if (pa_context_connect(mContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return AudioResult::noServer;
    iterateUntil([&] {
        const pa_context_state_t state = pa_context_get_state(mContext);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!contextReady())
        return AudioResult::noServer;

    mSink = sinkByName(defaultSinkName());
    if (!mSink.found || mSink.monitor.empty())
        return AudioResult::noDevice;
    // Sized for the float samples that start() requests, not for the sink's own format: stereo
    // gives 2 * 4 = 8 bytes.
    mFrameBytes = size_t(mSink.spec.channels) * sizeof(float);
    return AudioResult::ok;
}

AudioResult PulseCapture::start(platform::AudioFormat *format)
{
    // Only one stream at a time. A start that fails after creating the stream leaves it in place,
    // so stop() must come before another try.
    if (!contextReady() || mStream)
        return AudioResult::error;
    // Rate and channels are the sink's own, so the server only has to convert the sample format.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, mSink.spec.rate, mSink.spec.channels};
    mStream = pa_stream_new(mContext, "sound capture", &spec, &mSink.map);
    if (!mStream)
        return AudioResult::error;
    pa_buffer_attr attr;
    // All bits set means "server default" in each field; only the fragment size is chosen here. At
    // 48000 Hz stereo, 10 ms are 480 frames of 8 bytes, or 3840 bytes.
    memset(&attr, 0xff, sizeof(attr));
    attr.fragsize = uint32_t(pa_usec_to_bytes(kFragmentUsec, &spec));
    if (pa_stream_connect_record(mStream, mSink.monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
        return AudioResult::error;
    // The stream becomes ready only through events handled by the loop, so the thread has to run
    // it here.
    iterateUntil([&] {
        const pa_stream_state_t state = pa_stream_get_state(mStream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (pa_stream_get_state(mStream) != PA_STREAM_READY)
        return AudioResult::error;
    if (format) {
        format->sampleRate = int(spec.rate);
        format->channels = spec.channels;
        format->bitsPerSample = 32;
        // For 48000 Hz stereo this is 48000 * 8 = 384000.
        format->averageBytesPerSecond = int(spec.rate * mFrameBytes);
    }
    return AudioResult::ok;
}

// Reports all frames buffered so far, which may span several fragments, while getBuffer() hands
// out one fragment at a time. Zero frames with ok means nothing has arrived yet.
AudioResult PulseCapture::nextPacketFrames(uint32_t *frames)
{
    *frames = 0;
    if (!mStream)
        return AudioResult::error;
    // Take in whatever the server has sent meanwhile, without waiting.
    for (int i = 0; i < 16; ++i) {
        // Zero means do not block. The loop ends at the first round with nothing to handle, and
        // the limit of 16 keeps a steady flow of events from holding the caller here.
        const int dispatched = pa_mainloop_iterate(mLoop, 0, nullptr);
        if (dispatched < 0)
            return AudioResult::error;
        if (dispatched == 0)
            break;
    }
    if (!contextReady() || pa_stream_get_state(mStream) != PA_STREAM_READY)
        return AudioResult::error;
    // The library signals failure with the largest size_t, which would otherwise be divided into a
    // huge frame count.
    const size_t readable = pa_stream_readable_size(mStream);
    if (readable == size_t(-1))
        return AudioResult::error;
    *frames = uint32_t(readable / mFrameBytes);
    return AudioResult::ok;
}

AudioResult PulseCapture::getBuffer(const uint8_t **data, uint32_t *frames, bool *silent)
{
    *data = nullptr;
    *frames = 0;
    *silent = false;
    // The previous fragment must be released first, because peeking again without a drop returns
    // the same one.
    if (!mStream || mPeeked)
        return AudioResult::error;
    const void *bytes = nullptr;
    size_t length = 0;
    if (pa_stream_peek(mStream, &bytes, &length) < 0)
        return AudioResult::error;
    // An empty buffer has nothing to drop, but a hole does: it has a length without data and must
    // be released to get past it.
    mPeeked = length > 0;
    *data = static_cast<const uint8_t *>(bytes);
    *frames = uint32_t(length / mFrameBytes);
    *silent = bytes == nullptr && length > 0; // a hole: the server lost that stretch
    return AudioResult::ok;
}

void PulseCapture::releaseBuffer()
{
    if (mPeeked && mStream)
        pa_stream_drop(mStream);
    mPeeked = false;
}

void PulseCapture::stop()
{
    if (!mStream)
        return;
    // A held fragment is dropped while the stream still exists; any data pointer from getBuffer()
    // is invalid afterwards.
    releaseBuffer();
    pa_stream_disconnect(mStream);
    pa_stream_unref(mStream);
    mStream = nullptr;
}

AudioResult PulseCapture::setSpeakersMuted(bool muted)
{
    if (muted == mMuted)
        return AudioResult::ok;
    return muted ? mute() : unmute();
}

AudioResult PulseCapture::mute()
{
    if (!contextReady())
        return AudioResult::error;
    std::string current = defaultSinkName();
    if (current.empty())
        current = mSink.name;

    char map[PA_CHANNEL_MAP_SNPRINT_MAX];
    pa_channel_map_snprint(map, sizeof(map), &mSink.map);
    const std::string name = "telvano_capture_" + std::to_string(getpid()) + "_" + std::to_string(++sNullSinkCounter);
    std::string properties = "device.description=TelvanoSender-capture";
    // A name that needs quoting would break the argument string, so it is left out. A later run
    // then falls back to any real sink.
    if (plainName(current))
        properties += std::string(" ") + kRestoreProperty + "=" + current;
    const std::string args = "sink_name=" + name + " format=" + pa_sample_format_to_string(mSink.spec.format) +
                             " rate=" + std::to_string(mSink.spec.rate) +
                             " channels=" + std::to_string(mSink.spec.channels) + " channel_map=" + map +
                             " sink_properties=\"" + properties + "\"";
    uint32_t module = PA_INVALID_INDEX;
    // The load must have finished before the next steps, which address the new sink by name.
    if (!wait(pa_context_load_module(mContext, "module-null-sink", args.c_str(), onIndex, &module)) ||
        module == PA_INVALID_INDEX) {
        QLOG_DEBUG() << "sound capture: private sink not loaded:" << pa_strerror(pa_context_errno(mContext));
        return AudioResult::error;
    }
    // Recorded before any routing, so that even when a later step fails and error is returned,
    // unmute() or the destructor still undoes what was done.
    mNullModule = module;
    mNullSink = name;
    mRestoreDefault = current;
    mMuted = true;

    // New streams go to the default sink; streams that follow the default move
    // with it, the others are moved one by one.
    int success = 0;
    bool ok = wait(pa_context_set_default_sink(mContext, name.c_str(), onSuccess, &success)) && success;
    for (const StreamPlace &input : sinkInputs()) {
        // The list is read after the default has changed, so streams that already followed it no
        // longer match; streams on other sinks stay where they are.
        if (input.sink == mSink.index)
            ok = moveSinkInput(input.index, name) && ok;
    }
    // The running stream is moved, not reopened. The call stands before "&& ok" so that it runs
    // even after an earlier failure.
    ok = moveCapture(name + ".monitor") && ok;
    if (!ok) {
        QLOG_DEBUG() << "sound capture: routing to the private sink incomplete";
    }
    return ok ? AudioResult::ok : AudioResult::error;
}

AudioResult PulseCapture::unmute()
{
    // Cleared first, so a failed unmute is not repeated by the destructor.
    mMuted = false;
    if (!contextReady()) {
        // The server is gone, and with it the private sink.
        mNullModule = PA_INVALID_INDEX;
        return AudioResult::error;
    }
    int success = 0;
    // The default goes back before the streams are listed, so that new ones stop arriving on the
    // private sink while it is emptied.
    bool ok = wait(pa_context_set_default_sink(mContext, mRestoreDefault.c_str(), onSuccess, &success)) && success;
    const SinkData null = sinkByName(mNullSink);
    if (null.found) {
        // This also catches streams that were opened during the mute and were never on the
        // original sink.
        for (const StreamPlace &input : sinkInputs()) {
            if (input.sink == null.index)
                ok = moveSinkInput(input.index, mSink.name) && ok;
        }
    }
    ok = moveCapture(mSink.monitor) && ok;
    success = 0;
    // Unloading removes the private sink, so it comes last, after the streams and the capture have
    // left it.
    ok = wait(pa_context_unload_module(mContext, mNullModule, onSuccess, &success)) && success && ok;
    mNullModule = PA_INVALID_INDEX;
    if (!ok) {
        QLOG_DEBUG() << "sound capture: routing not fully restored";
    }
    return ok ? AudioResult::ok : AudioResult::error;
}

std::vector<SinkEntry> PulseCapture::sinks()
{
    std::vector<SinkEntry> list;
    wait(pa_context_get_sink_info_list(mContext, onSinkEntry, &list));
    return list;
}

int PulseCapture::restoreLeftBehind()
{
    if (!contextReady())
        return -1;
    const std::vector<SinkEntry> all = sinks();
    int cleared = 0;
    for (const SinkEntry &left : all) {
        if (!isPrivateSink(left.name) || ownedByAnotherLiveRun(left.name))
            continue;
        // Back to the sink it replaced; when that one is gone, to any real sink.
        std::string target;
        // The first real sink is taken provisionally and replaced when the named one turns up.
        // With sinks A and B and B to restore, target is first A, then B.
        for (const SinkEntry &sink : all) {
            if (!isPrivateSink(sink.name) && (target.empty() || sink.name == left.restore))
                target = sink.name;
        }
        bool ok = !target.empty();
        int success = 0;
        // Asked anew for each sink, since an earlier round may have changed it. A default that is
        // already another sink is left alone.
        if (ok && defaultSinkName() == left.name)
            ok = wait(pa_context_set_default_sink(mContext, target.c_str(), onSuccess, &success)) && success;
        for (const StreamPlace &input : sinkInputs()) {
            if (input.sink == left.index && !target.empty())
                ok = moveSinkInput(input.index, target) && ok;
        }
        success = 0;
        // The module is unloaded even when no target exists or a move failed, so the private sink
        // does not linger.
        ok = left.ownerModule != PA_INVALID_INDEX &&
             wait(pa_context_unload_module(mContext, left.ownerModule, onSuccess, &success)) && success && ok;
        QLOG_INFO() << "sound: routing left behind by an earlier run" << QString::fromStdString(left.name)
                    << (ok ? "restored to" : "partly restored to") << QString::fromStdString(target);
        // Counts partly restored sinks too.
        ++cleared;
    }
    return cleared;
}

class PulseAudio : public platform::Audio
{
public:
    int restoreLeftBehind() override
    {
        PulseCapture pulse;
        const AudioResult result = pulse.connect();
        // noDevice is let through on purpose: the connection works, and private sinks can be
        // cleared without a usable default.
        if (result == AudioResult::noServer || result == AudioResult::error)
            return -1;
        return pulse.restoreLeftBehind();
    }

    AudioResult openDefaultOutput(std::unique_ptr<platform::AudioCapture> *capture) override
    {
        auto pulse = std::make_unique<PulseCapture>();
        const AudioResult result = pulse->connect();
        // The caller's pointer is set only on success; otherwise the half-built capture is
        // destroyed here.
        if (result == AudioResult::ok)
            *capture = std::move(pulse);
        return result;
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::Audio, PulseAudio)
