// Process objects, emulated from the server's playback streams (sink
// inputs): one per application that has a stream, described by the words
// its client gave the server when it connected; and which streams a tap of
// some processes records.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/pulse/PulseBackend.h"

namespace quorbel::pulse {

namespace {

constexpr const char* kLinkGroupProperty = "node.link-group";
constexpr const char* kPortalAppIdProperty = "pipewire.access.portal.app_id";
// How far up the process tree a stream's process is followed: deeper than any
// real tree, short of a loop in a tree read while it changes.
constexpr int kMostAncestors = 64;
// Separates an application's words in its key: no client's word holds it.
constexpr char kKeySeparator = '\0';

// Looks up one word of a stream's property list. A missing list and a missing key both come back
// as "", so a word the client never gave reads the same as an empty one.
std::string Property(const pa_proplist* properties, const char* key) {
    const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
    return value != nullptr ? value : "";
}

// A PID is a positive decimal number, nothing else; anything else is unknown (0).
std::int32_t PidOf(const std::string& text) {
    // from_chars must use up the whole text and give a value above zero. So "123" gives 123, while
    // "12a" (text left over), "" (no number), "-5" (not positive) and a value too big for int32
    // all give 0.
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return error == std::errc{} && end == text.data() + text.size() && pid > 0 ? pid : 0;
}

// Lives on the caller's stack for one list request. FinishOperation cancels the operation when its
// wait fails, so CollectStream never touches it afterwards.
struct StreamQuery {
    std::vector<PlaybackStreamSnapshot>* out;
    bool done = false;
    int error = PA_OK;
};

void CollectStream(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* query = static_cast<StreamQuery*>(userdata);
    // A negative eol is a failed list. It keeps the context's error and then also ends the query
    // below, so the waiting thread wakes either way.
    if (eol < 0) {
        query->error = pa_context_errno(context);
    }
    if (eol != 0) {
        query->done = true;
        // Wakes the thread that waits in FinishOperation for done.
        pa_threaded_mainloop_signal(Mainloop(), 0);
        return;
    }
    query->out->push_back(StreamSnapshotOf(*info));
}

// An empty a never matches, so an application known only by PID is never matched by name. Case is
// folded byte by byte: "Firefox" matches "firefox", but "Fire" does not match "Firefox".
bool SameName(const std::string& a, const std::string& b) {
    return !a.empty() && a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

PlaybackStreamSnapshot StreamSnapshotOf(const pa_sink_input_info& info) {
    PlaybackStreamSnapshot stream;
    stream.index = info.index;
    // A stream with no owning client (PA_INVALID_INDEX) was made by a module, and the tap and app
    // listing skip it.
    stream.client = info.client != PA_INVALID_INDEX;
    stream.linkGroup = Property(info.proplist, kLinkGroupProperty);
    stream.pid = Property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    stream.name = Property(info.proplist, PA_PROP_APPLICATION_NAME);
    stream.binary = Property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    stream.appId = Property(info.proplist, kPortalAppIdProperty);
    return stream;
}

std::int32_t ParentProcess(std::int32_t pid) {
    // "pid (comm) state ppid ...": comm may hold anything, parentheses too.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    const std::string stat = text.str();
    // Uses the last ')' because comm may itself hold ')'. For "42 (a) b) S 7 ...", the text after
    // it reads state "S" and parent 7. A missing file reads as "" and gives 0.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::int32_t parent = 0;
    rest >> state >> parent;
    // A read that failed, for example on a field that is not a number, yields 0, which ends
    // StreamOfApp's walk.
    return rest ? parent : 0;
}

bool StreamOfApp(const PlaybackStreamSnapshot& stream, const PlaybackApp& app, const ParentOf& parentOf) {
    if (app.pid == 0) {
        return SameName(app.name, stream.binary) || SameName(app.name, stream.name) ||
               SameName(app.name, stream.appId);
    }
    // The stream's own process counts as the first step. Take app.pid 100 and stream pid 300,
    // whose parent is 200, whose parent is 100: the walk matches on the third step. An unknown
    // stream PID (0) never matches.
    std::int32_t pid = PidOf(stream.pid);
    for (int step = 0; step < kMostAncestors && pid > 0; ++step) {
        if (pid == app.pid) {
            return true;
        }
        pid = parentOf(pid);
    }
    return false;
}

std::vector<std::uint32_t> SelectedStreams(const std::vector<PlaybackStreamSnapshot>& streams,
                                           const TapSelection& selection, const ParentOf& parentOf) {
    std::vector<std::uint32_t> selected;
    for (const PlaybackStreamSnapshot& stream : streams) {
        if (!stream.client || !stream.linkGroup.empty()) {
            continue;
        }
        const bool listed = std::any_of(selection.apps.begin(), selection.apps.end(),
                                        [&](const PlaybackApp& app) { return StreamOfApp(stream, app, parentOf); });
        // Only keeps the streams of listed applications. Exclude, and Every too, keep every client
        // stream that no listed application claims, so Every with an empty list keeps them all.
        if (listed == (selection.mode == TapSelection::Mode::Only)) {
            selected.push_back(stream.index);
        }
    }
    return selected;
}

std::vector<PlaybackApp> AppsOf(const std::vector<PlaybackStreamSnapshot>& streams) {
    std::vector<PlaybackApp> apps;
    for (const PlaybackStreamSnapshot& stream : streams) {
        if (!stream.client || !stream.linkGroup.empty()) {
            continue;
        }
        const PlaybackApp app{PidOf(stream.pid), stream.name, stream.binary};
        // Applications are told apart by PID, name and binary together. One process whose streams
        // give two different names is listed twice.
        if (std::find(apps.begin(), apps.end(), app) == apps.end()) {
            apps.push_back(app);
        }
    }
    return apps;
}

OSStatus QueryPlaybackApps(std::vector<PlaybackApp>& out) {
    if (OSStatus status = Connect(); status != kAudioHardwareNoError) {
        return status;
    }
    std::vector<PlaybackStreamSnapshot> streams;
    {
        const MainloopLock lock = LockMainloop();
        StreamQuery query{&streams};
        // A failed or timed-out wait is reported before any error the callback kept. On either
        // failure out is left as it was.
        const OSStatus status =
            FinishOperation(pa_context_get_sink_input_info_list(Context(), CollectStream, &query), query.done);
        if (status != kAudioHardwareNoError) {
            return status;
        }
        if (query.error != PA_OK) {
            return StatusFromError(query.error);
        }
    }
    // Built after the mainloop lock is released, since it needs only the copied snapshots.
    out = AppsOf(streams);
    return kAudioHardwareNoError;
}

std::string AppKey(const PlaybackApp& app) {
    // PID 42, name "mpv" and binary "mpv" give "42\0mpv\0mpv". A name-only application gives
    // "0\0name\0".
    return std::to_string(app.pid) + kKeySeparator + app.name + kKeySeparator + app.binary;
}

PlaybackApp AppOfKey(const std::string& key) {
    const std::size_t first = key.find(kKeySeparator);
    const std::size_t second = key.find(kKeySeparator, first + 1);
    // Splits at the first two separators. The PID goes back through PidOf, and the binary is
    // everything after the second separator.
    return PlaybackApp{PidOf(key.substr(0, first)), key.substr(first + 1, second - first - 1),
                       key.substr(second + 1)};
}

}  // namespace quorbel::pulse
