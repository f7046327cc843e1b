// The simulated room (see Room.h).
#include "Room.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <iterator>
#include <deque>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

namespace quorbel::test {
namespace {

constexpr double kRate = 48000;
// One read of the monitor: 10 ms.
constexpr std::size_t kChunkFrames = 480;
constexpr std::int64_t kChunkNs = 10'000'000;
// The microphone's FIFO: four pages.
constexpr int kPipeBytes = 16384;
// What the FIFO holds ahead of the source: `keep` at the start, and back
// to that when more than `most` was left unread (nobody records). PipeWire's
// pipe source takes a whole graph cycle (1024 frames, 4096 bytes) at once
// and pads what is missing with silence: two cycles ahead, and up to one
// more in between. PulseAudio's takes whatever is there as soon as it is
// there: nothing, or a run would start with the backlog of the FIFO left
// unread while nobody recorded, as no sound card has one.
struct PipeAhead {
    std::size_t keep = 0;
    std::size_t most = 0;
};
PipeAhead PipeAheadOfServer() {
    const char* server = std::getenv("QUORBEL_TEST_SERVER");
    return server != nullptr && std::string_view(server) == "pipewire" ? PipeAhead{8192, 12288} : PipeAhead{};
}

// Drops what the source left unread, down to what it should keep, through
// a reading end of the room's own: audio nobody recorded is lost, as a
// microphone's is. Returns the bytes dropped.
std::size_t DropUnread(int writer, int reader, PipeAhead ahead) {
    int unread = 0;
    if (ioctl(writer, FIONREAD, &unread) != 0 || std::size_t(unread) <= ahead.most) {
        return 0;
    }
    char sink[4096];
    std::size_t dropped = 0;
    while (ioctl(writer, FIONREAD, &unread) == 0 && std::size_t(unread) > ahead.keep) {
        const ssize_t n = read(reader, sink, std::min(sizeof sink, std::size_t(unread) - ahead.keep));
        if (n <= 0) {
            break;
        }
        dropped += std::size_t(n);
    }
    return dropped;
}

// The microphone's audio lost while the source recorded it. What is lost
// before its first read (nobody records yet) or after its last (the run is
// over) is nothing a capture hears, and is not counted.
struct MicrophoneLosses {
    int unreadAfterWrite = 0;
    bool recording = false;
    std::size_t pendingBytes = 0;  // lost since the source last read
    std::size_t lostBytes = 0;     // lost between two of its reads

    // Before the room drops or writes anything: has the source read since?
    void lookForRead(int writer) {
        int unread = 0;
        if (ioctl(writer, FIONREAD, &unread) == 0 && unread < unreadAfterWrite) {
            lostBytes += recording ? pendingBytes : 0;
            pendingBytes = 0;
            recording = true;
        }
    }
    void wrote(int writer) {
        if (ioctl(writer, FIONREAD, &unreadAfterWrite) != 0) {
            unreadAfterWrite = 0;
        }
    }
};

// The far end the room holds to cover the monitor's bursts (40 ms), and the
// most before it goes back to that (200 ms).
constexpr std::size_t kQueueCover = 1920;
constexpr std::size_t kMostQueued = 9600;

pa_simple* OpenMonitor(const std::string& monitor, std::string& error) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, std::uint32_t(kRate), 2};
    pa_buffer_attr attributes{};
    attributes.maxlength = std::uint32_t(-1);
    attributes.fragsize = std::uint32_t(pa_usec_to_bytes(10000, &spec));
    int code = 0;
    pa_simple* stream = pa_simple_new(nullptr, "quorbel room", PA_STREAM_RECORD, monitor.c_str(), "room", &spec,
                                      nullptr, &attributes, &code);
    if (stream == nullptr) {
        error = "cannot record " + monitor + ": " + pa_strerror(code);
    }
    return stream;
}

std::vector<std::int16_t> ReadNearEnd(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = std::int16_t(std::uint16_t(std::uint8_t(bytes[2 * i]) | (std::uint8_t(bytes[2 * i + 1]) << 8)));
    }
    return samples;
}

// Writes what the FIFO takes now; the rest is lost, as a microphone's audio
// is while nobody records it (the room never falls behind its monitor), and
// counted into *lostBytes.
bool WriteWhatFits(int fd, const std::vector<std::int16_t>& frames, std::size_t* lostBytes = nullptr) {
    const auto* data = reinterpret_cast<const char*>(frames.data());
    std::size_t left = frames.size() * sizeof(std::int16_t);
    while (left > 0) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            if (lostBytes != nullptr) {
                *lostBytes += left;
            }
            return true;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        left -= std::size_t(n);
    }
    return true;
}

}  // namespace

namespace {

// The far end as the monitor delivers it, in whatever bursts the sink
// renders, for the microphone's clock to take 10 ms at a time.
struct FarEndQueue {
    std::mutex lock;
    std::deque<float> samples;
    std::string error;
    bool done = false;
};

void ReadMonitor(pa_simple* monitor, FarEndQueue& queue) {
    std::vector<std::int16_t> heard(2 * kChunkFrames);
    while (!gDeviceStop.load()) {
        int code = 0;
        if (pa_simple_read(monitor, heard.data(), heard.size() * sizeof(std::int16_t), &code) < 0) {
            const std::lock_guard<std::mutex> hold(queue.lock);
            queue.error = std::string("recording failed: ") + pa_strerror(code);
            break;
        }
        const std::lock_guard<std::mutex> hold(queue.lock);
        for (std::size_t i = 0; i < kChunkFrames; ++i) {
            queue.samples.push_back(float(heard[2 * i]));
        }
    }
    const std::lock_guard<std::mutex> hold(queue.lock);
    queue.done = true;
}

// The next chunk of the far end: silence until the queue has its cover, and
// back to the cover when a burst left too much. Either moves the echo.
void TakeChunk(FarEndQueue& queue, std::vector<float>& chunk, bool& started, RoomFaults& faults) {
    const std::lock_guard<std::mutex> hold(queue.lock);
    if (queue.samples.size() > kMostQueued) {
        const std::size_t cut = queue.samples.size() - kQueueCover;
        queue.samples.erase(queue.samples.begin(), queue.samples.begin() + std::ptrdiff_t(cut));
        faults.echoEarlier += cut;
    }
    started = started || queue.samples.size() >= kQueueCover;
    for (float& sample : chunk) {
        sample = 0;
        if (started && queue.samples.empty()) {
            ++faults.echoLater;
        } else if (started) {
            sample = queue.samples.front();
            queue.samples.pop_front();
        }
    }
}

}  // namespace

PipeReport RunRoom(const std::string& fifo, const RoomSettings& settings, RoomFaults* faults) {
    RoomFaults counted;
    MicrophoneLosses losses;
    PipeReport report;
    report.writer = true;
    RoomKind kind;
    if (settings.echoDb && !MakeRoomKind(settings.kind, kind)) {
        report.error = "no room " + settings.kind;
        return report;
    }
    std::string error;
    pa_simple* monitor = OpenMonitor(settings.monitor, error);
    if (monitor == nullptr) {
        report.error = error;
        return report;
    }
    const int drain = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || drain < 0) {
        for (int open : {fd, drain}) {
            if (open >= 0) {
                close(open);
            }
        }
        pa_simple_free(monitor);
        report.error = "open " + fifo;
        return report;
    }
    // Small, so that the FIFO holds some 85 ms, not a third of a second, of
    // what the room would add to the echo's delay.
    fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
    const PipeAhead ahead = PipeAheadOfServer();
    WriteWhatFits(fd, std::vector<std::int16_t>(ahead.keep / sizeof(std::int16_t), 0));
    FarEndQueue queue;
    std::thread reader([&] { ReadMonitor(monitor, queue); });
    std::optional<RoomEcho> echo;
    if (settings.echoDb) {
        kind.delayMs = settings.delayMs;
        kind.echoDb = *settings.echoDb;
        echo.emplace(kind);
    }
    const std::vector<std::int16_t> nearEnd = settings.nearFile.empty() ? std::vector<std::int16_t>{}
                                                                        : ReadNearEnd(settings.nearFile);
    std::vector<float> chunk(kChunkFrames);
    std::size_t nearAt = 0;
    bool started = false;
    std::vector<std::int16_t> written(2 * kChunkFrames, 0);
    const auto start = MonotonicNs();
    // The microphone runs on the host clock, as a sound card's does, whatever
    // bursts the monitor comes in.
    for (std::int64_t tick = 1; !gDeviceStop.load(); ++tick) {
        SleepUntilNs(start + tick * kChunkNs);
        TakeChunk(queue, chunk, started, counted);
        for (std::size_t i = 0; i < kChunkFrames; ++i) {
            float sample = echo ? echo->process(chunk[i]) : 0.0f;
            if (!nearEnd.empty()) {
                sample += float(nearEnd[nearAt]);
                nearAt = (nearAt + 1) % nearEnd.size();
            }
            written[2 * i] = written[2 * i + 1] = std::int16_t(std::lround(std::clamp(sample, -32768.0f, 32767.0f)));
        }
        losses.lookForRead(fd);
        losses.pendingBytes += DropUnread(fd, drain, ahead);
        if (!WriteWhatFits(fd, written, &losses.pendingBytes)) {
            if (!gDeviceStop.load()) {
                report.error = "the source closed its FIFO";
            }
            break;
        }
        losses.wrote(fd);
        report.frames += kChunkFrames;
    }
    report.seconds = double(MonotonicNs() - start) / 1e9;
    counted.microphoneLost = losses.lostBytes / (2 * sizeof(std::int16_t));
    report.shortFrames = counted.microphoneLost;
    if (faults != nullptr) {
        *faults = counted;
    }
    gDeviceStop.store(true);
    reader.join();
    if (report.error.empty()) {
        report.error = queue.error;
    }
    close(fd);
    close(drain);
    pa_simple_free(monitor);
    return report;
}

Room::Room(const std::string& microphone, const RoomSettings& settings) : module(LoadPipeSource(microphone, &error)) {
    if (!module) {
        return;
    }
    const std::string fifo = module->fifo;
    process = ChildProcess::Function([fifo, settings] {
        InstallDeviceStopHandler();
        RoomFaults faults;
        const PipeReport report = RunRoom(fifo, settings, &faults);
        // The parent reads them from descriptor 3.
        const std::string told = std::to_string(faults.echoLater) + " " + std::to_string(faults.echoEarlier) + " " +
                                 std::to_string(faults.microphoneLost) + "\n";
        [[maybe_unused]] const ssize_t written = write(3, told.data(), told.size());
        return ReportDevice(report);
    });
}

std::optional<RoomFaults> Room::stop() {
    if (!process) {
        return std::nullopt;
    }
    StopChild(*process);
    RoomFaults faults;
    std::istringstream told(process->readReport(Millis(1000)));
    if (!(told >> faults.echoLater >> faults.echoEarlier >> faults.microphoneLost)) {
        return std::nullopt;
    }
    return faults;
}

Room::~Room() {
    if (process) {
        StopChild(*process);
    }
}

}  // namespace quorbel::test
