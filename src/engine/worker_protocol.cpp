/*
 * Translates between engine calls and JSON messages, for both ends of a line-based channel. On the
 * asking end, request builds a message and encode turns it into text; on the working end, decode
 * parses the line and dispatch picks the CoreInterface call by "cmd" and returns its value in the
 * form answer_ok carries. The *_from_result functions turn such a value back into records, so the
 * writing and reading halves of a record have to change together. No state is kept here between
 * calls: it lives in the core and in the Config given to dispatch. Arguments of the wrong type
 * mostly become defaults, while exceptions thrown by the core pass through dispatch to its caller.
 */
#include "engine/worker_protocol.h"

#include <nlohmann/json.hpp>
#include <typeinfo>

#include "core/config.h"
#include "core/log.h"

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>

#include <cstdlib>
#endif

namespace talvoro::worker_protocol {

namespace {

// Names the dynamic type of the exception: typeid on a reference to a polymorphic class looks at
// the object itself, so a derived exception caught as std::exception still reports its own class.
std::string type_name(const std::exception& failure) {
    const char* raw = typeid(failure).name();
#if defined(__GNUC__) || defined(__clang__)
    int status = 0;
    char* readable = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    // A failed demangling leaves a non-zero status, and the raw name is used instead. The text is
    // copied into a std::string here because the buffer is released on the next line.
    std::string name = status == 0 && readable ? readable : raw;
    // __cxa_demangle allocates its result with malloc, so it is released with free, which also
    // accepts the null pointer of a failed call.
    std::free(readable);
    return name;
#else
    return raw;
#endif
}

// Reads an optional text argument. A missing name and a value of another type both give the
// fallback, so a caller cannot tell them apart; dispatch relies on this when it passes "" for an
// absent info_hash.
std::string text_arg(const Message& request, const char* name, const std::string& fallback = {}) {
    auto it = request.find(name);
    return it != request.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int int_arg(const Message& request, const char* name, int fallback) {
    auto it = request.find(name);
    if (it == request.end() || !it->is_number())
        return fallback;
    // A fractional number is cut towards zero, so 12.9 becomes 12. A JSON true or false is not a
    // number and has already taken the fallback above.
    return it->is_number_float() ? static_cast<int>(it->get<double>()) : it->get<int>();
}

bool bool_arg(const Message& request, const char* name, bool fallback) {
    auto it = request.find(name);
    return it != request.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Items that are not text are dropped and the rest close up: ["a", 5, "b"] gives two entries.
// Compare ints_arg, which keeps positions.
std::vector<std::string> texts_arg(const Message& request, const char* name) {
    std::vector<std::string> texts;
    auto it = request.find(name);
    if (it == request.end() || !it->is_array())
        return texts;
    for (const Message& item : *it) {
        if (item.is_string())
            texts.push_back(item.get<std::string>());
    }
    return texts;
}

std::vector<int> ints_arg(const Message& request, const char* name) {
    std::vector<int> values;
    auto it = request.find(name);
    if (it == request.end() || !it->is_array())
        return values;
    // An item that is not a number becomes 0 instead of being skipped, so each value stays at its
    // index: [4, "x", 1] gives 4, 0, 1. File priorities are passed this way, and a dropped item
    // would shift all later ones.
    for (const Message& item : *it)
        values.push_back(item.is_number() ? item.get<int>() : 0);
    return values;
}

// An empty text travels as null. text_or_empty is the reverse on the reading end and gives "" for
// null again.
Message text_or_null(const std::string& text) {
    return text.empty() ? Message() : Message(text);
}

// Needs a to_json conversion for T.
template <class T>
Message list_of(const std::vector<T>& records) {
    // Starting from an explicit array makes an empty vector travel as [] and not as null.
    Message list = Message::array();
    for (const T& record : records)
        list.push_back(Message(record));
    return list;
}

// The reverse of list_of, needing a from_json conversion for T. Anything but an array gives an
// empty vector, and items that are not objects are skipped, so the result can be shorter than the
// array. An exception from converting an object is not caught here.
template <class T>
std::vector<T> records_of(const Message& result) {
    std::vector<T> records;
    if (!result.is_array())
        return records;
    for (const Message& item : result) {
        if (item.is_object())
            records.push_back(item.get<T>());
    }
    return records;
}

// Reads one record field so that a bad value costs that field alone and not the whole record.
// Absent and null give the fallback silently; a value that cannot be converted to T is logged and
// then gives the fallback too.
template <class T>
T field(const Message& message, const char* name, T fallback) {
    auto it = message.find(name);
    if (it == message.end() || it->is_null())
        return fallback;
    try {
        return it->get<T>();
    } catch (const nlohmann::json::exception&) {
        log_caught(std::string("Reading message field ") + name);
        return fallback;
    }
}

}  // namespace

std::string encode(const Message& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Message> decode(const std::string& line) {
    std::optional<Message> message = parse_json(line);
    // Valid JSON of another kind, such as an array or a bare number, is refused as well, so a
    // decoded message can be searched by member name.
    if (!message || !message->is_object())
        return std::nullopt;
    return message;
}

// Arguments are laid beside "id" and "cmd", not nested, which is where dispatch looks for them: id
// 7, "get_peers" and {"limit": 50} give {"id": 7, "cmd": "get_peers", "limit": 50}. An argument
// must therefore not be called "id" or "cmd", since it would overwrite that member. Null arguments
// add nothing.
Message request(long long id, const std::string& cmd, Message arguments) {
    Message message = Message::object();
    message["id"] = id;
    message["cmd"] = cmd;
    if (arguments.is_object()) {
        for (auto& [name, value] : arguments.items())
            message[name] = value;
    }
    return message;
}

Message answer_ok(long long id, Message result) {
    Message message = Message::object();
    message["id"] = id;
    message["ok"] = true;
    message["result"] = std::move(result);
    return message;
}

Message answer_error(long long id, const std::string& error) {
    Message message = Message::object();
    message["id"] = id;
    message["ok"] = false;
    message["error"] = error;
    return message;
}

Message progress(long long id, int done, int total) {
    Message message = Message::object();
    message["id"] = id;
    // A braced list of pairs that each start with a text becomes a JSON object, not an array of
    // arrays.
    message["progress"] = {{"done", done}, {"total", total}};
    return message;
}

// Has the form of an ordinary successful answer, so id 0 is what marks it out and real requests
// need other ids.
Message readiness_ok() {
    return answer_ok(0, "ready");
}

Message readiness_failed(const std::string& error) {
    return answer_error(0, error);
}

// The names written here are repeated in status_from_message; a field renamed in one place alone
// would silently read as its fallback in the other.
Message status_to_message(const TorrentStatus& s) {
    Message m = Message::object();
    m["info_hash"] = s.info_hash;
    m["name"] = s.name;
    m["total_size"] = s.total_size;
    m["progress"] = s.progress;
    m["download_rate"] = s.download_rate;
    m["upload_rate"] = s.upload_rate;
    m["total_uploaded"] = s.total_uploaded;
    m["num_peers"] = s.num_peers;
    m["num_seeds"] = s.num_seeds;
    m["eta_seconds"] = s.eta_seconds;
    m["state"] = s.state;
    m["ratio"] = s.ratio;
    m["paused"] = s.paused;
    m["checking"] = s.checking;
    m["is_seed"] = s.is_seed;
    m["error"] = s.error;
    return m;
}

TorrentStatus status_from_message(const Message& m) {
    TorrentStatus s;
    s.info_hash = field<std::string>(m, "info_hash", "");
    s.name = field<std::string>(m, "name", "");
    s.total_size = field<long long>(m, "total_size", 0);
    s.progress = field<double>(m, "progress", 0.0);
    s.download_rate = field<long long>(m, "download_rate", 0);
    s.upload_rate = field<long long>(m, "upload_rate", 0);
    s.total_uploaded = field<long long>(m, "total_uploaded", 0);
    s.num_peers = field<int>(m, "num_peers", 0);
    s.num_seeds = field<int>(m, "num_seeds", 0);
    // The one number whose fallback is not zero: a missing remaining time reads as -1, which keeps
    // it distinct from 0 seconds.
    s.eta_seconds = field<long long>(m, "eta_seconds", -1);
    s.state = field<std::string>(m, "state", "");
    s.ratio = field<double>(m, "ratio", 0.0);
    s.paused = field<bool>(m, "paused", false);
    s.checking = field<bool>(m, "checking", false);
    s.is_seed = field<bool>(m, "is_seed", false);
    s.error = field<std::string>(m, "error", "");
    return s;
}

namespace {

// The one-torrent details commands; false for a name that is none of them.
bool dispatch_details(CoreInterface& core, const std::string& cmd, const std::string& hash,
                      const Message& req, Message& result) {
    if (cmd == "force_recheck") {
        core.force_recheck(hash);
    } else if (cmd == "move_storage") {
        core.move_storage(hash, text_arg(req, "target_folder"));
    } else if (cmd == "get_torrent_details") {
        auto details = core.get_torrent_details(hash);
        // No details travel as null, which details_from_result reads as nullopt. Commands in this
        // function that return nothing leave result as the caller set it up, which is null.
        result = details ? Message(*details) : Message();
    } else if (cmd == "get_file_states") {
        result = list_of(core.get_file_states(hash));
    } else if (cmd == "get_piece_map") {
        result = Message(core.get_piece_map(hash));
    } else if (cmd == "set_trackers") {
        // A missing or non-array "trackers" still leads to the call, with an empty list; entries
        // that are not objects are dropped.
        auto list = req.find("trackers");
        core.set_trackers(
            hash, list == req.end() ? std::vector<TrackerRow>{} : records_of<TrackerRow>(*list));
    } else if (cmd == "force_reannounce") {
        core.force_reannounce(hash);
    } else if (cmd == "replace_torrent_limits") {
        core.replace_torrent_limits(hash, int_arg(req, "dl_kb", 0), int_arg(req, "ul_kb", 0));
    } else {
        return false;
    }
    return true;
}

}  // namespace

UnknownCommand::UnknownCommand(const std::string& name) : EngineError("Unknown command: " + name) {}

// Commands with a value return from inside their branch, while those without one fall through to
// the null at the end. Names not matched here go on to dispatch_details, so a new command can be
// added in either function, but a name in both would be served here.
Message dispatch(CoreInterface& core, Config& config, const Message& req,
                 const HashProgress& progress) {
    // A request without a text "cmd" gives an empty name, which matches no branch and ends in
    // UnknownCommand.
    const std::string cmd = text_arg(req, "cmd");
    const std::string hash = text_arg(req, "info_hash");
    Message result;
    if (cmd == "set_global_limits") {
        core.set_global_limits(int_arg(req, "dl_kb", 0), int_arg(req, "ul_kb", 0));
    } else if (cmd == "restore_global_limits") {
        core.restore_global_limits();
    } else if (cmd == "apply_updated_settings") {
        // The tree has to be in config before the core re-applies its settings. Without an object
        // under "config" the present configuration is kept and the settings are still applied.
        auto tree = req.find("config");
        if (tree != req.end() && tree->is_object())
            config.replace(*tree);
        core.apply_updated_settings();
    } else if (cmd == "add_torrent_file") {
        return text_or_null(core.add_torrent_file(text_arg(req, "path"), text_arg(req, "save_path"),
                                                  bool_arg(req, "seed_if_exists", false)));
    } else if (cmd == "add_torrent_file_paused") {
        return text_or_null(
            core.add_torrent_file_paused(text_arg(req, "path"), text_arg(req, "save_path")));
    } else if (cmd == "add_magnet") {
        return text_or_null(core.add_magnet(text_arg(req, "magnet"), text_arg(req, "save_path")));
    } else if (cmd == "restore_magnet") {
        return text_or_null(
            core.restore_magnet(text_arg(req, "magnet"), text_arg(req, "save_path")));
    } else if (cmd == "inspect_torrent_file") {
        auto summary = core.inspect_torrent_file(text_arg(req, "path"));
        return summary ? Message(*summary) : Message();
    } else if (cmd == "create_torrent") {
        return core.create_torrent_with_progress(text_arg(req, "source_path"),
                                                 text_arg(req, "output_path"),
                                                 texts_arg(req, "trackers"), progress);
    } else if (cmd == "remove_torrent") {
        core.remove_torrent(hash, bool_arg(req, "delete_files", false));
    } else if (cmd == "pause_torrent") {
        core.pause_torrent(hash);
    } else if (cmd == "stop_torrent") {
        core.stop_torrent(hash);
    } else if (cmd == "resume_torrent") {
        core.resume_torrent(hash);
    } else if (cmd == "set_torrent_limits") {
        core.set_torrent_limits(hash, int_arg(req, "dl_kb", 0), int_arg(req, "ul_kb", 0));
    } else if (cmd == "set_sequential") {
        core.set_sequential(hash, bool_arg(req, "enabled", true));
    } else if (cmd == "set_file_priorities") {
        core.set_file_priorities(hash, ints_arg(req, "priorities"));
    } else if (cmd == "get_files") {
        return list_of(core.get_files(hash));
    } else if (cmd == "get_status_snapshot") {
        // Status records go through status_to_message rather than list_of; statuses_from_result
        // mirrors this with status_from_message.
        Message list = Message::array();
        for (const TorrentStatus& status : core.get_status_snapshot())
            list.push_back(status_to_message(status));
        return list;
    } else if (cmd == "get_status_changes") {
        auto since = req.find("since");
        return Message(core.get_status_changes(
            since != req.end() && since->is_number_integer() ? since->get<long long>() : 0));
    } else if (cmd == "restore_torrents") {
        auto list = req.find("requests");
        core.restore_torrents(list == req.end() ? std::vector<RestoreRequest>{}
                                                : records_of<RestoreRequest>(*list));
    } else if (cmd == "take_restore_results") {
        return list_of(core.take_restore_results());
    } else if (cmd == "take_folder_changes") {
        return list_of(core.take_folder_changes());
    } else if (cmd == "get_debug_snapshot") {
        return list_of(core.get_debug_snapshot());
    } else if (cmd == "get_session_debug") {
        return Message(core.get_session_debug());
    } else if (cmd == "force_announce_all") {
        core.force_announce_all();
    } else if (cmd == "get_trackers") {
        return list_of(core.get_trackers(hash));
    } else if (cmd == "make_magnet") {
        return text_or_null(core.make_magnet(hash));
    } else if (cmd == "save_resume_data_all") {
        core.save_resume_data_all();
    } else if (cmd == "get_peers") {
        return list_of(core.get_peers(hash, int_arg(req, "limit", 200)));
    } else if (cmd == "get_pieces") {
        return list_of(core.get_pieces(hash, int_arg(req, "limit", 200)));
    } else if (cmd == "shutdown") {
        // The call above has already run the command when it returned true; that case reaches the
        // last branch, which hands back the result it filled in.
        core.shutdown();
    } else if (!dispatch_details(core, cmd, hash, req, result)) {
        throw UnknownCommand(cmd);
    } else {
        return result;
    }
    return Message();
}

// The trace is fixed wording into which the command and the exception's type are set, not a real
// call stack. For "get_files" failing with std::runtime_error, the last line reads "  engine:
// get_files raised std::runtime_error".
std::string failure_text(const std::string& cmd, const std::exception& failure) {
    return std::string(failure.what()) + "\n" + "Trace:\n  core_worker: request loop\n" +
           "  worker_protocol: dispatch '" + cmd + "'\n" + "  engine: " + cmd + " raised " +
           type_name(failure);
}

std::string text_or_empty(const Message& result) {
    return result.is_string() ? result.get<std::string>() : std::string();
}

// Null, which dispatch sends when the core has no summary, becomes nullopt.
std::optional<TorrentSummary> summary_from_result(const Message& result) {
    if (!result.is_object())
        return std::nullopt;
    return result.get<TorrentSummary>();
}

std::vector<FileEntry> files_from_result(const Message& result) {
    return records_of<FileEntry>(result);
}

std::vector<TorrentStatus> statuses_from_result(const Message& result) {
    std::vector<TorrentStatus> statuses;
    if (!result.is_array())
        return statuses;
    for (const Message& item : result) {
        if (item.is_object())
            statuses.push_back(status_from_message(item));
    }
    return statuses;
}

// A result that is not an object gives a default-built record, so the caller gets no sign that the
// answer was empty. The session debug and piece map readers below do the same, whereas the summary
// and details readers return nullopt.
StatusChanges changes_from_result(const Message& result) {
    return result.is_object() ? result.get<StatusChanges>() : StatusChanges{};
}

// Builds the array that dispatch expects under "requests" of restore_torrents, where records_of
// reads it back.
Message restore_requests_message(const std::vector<RestoreRequest>& requests) {
    return list_of(requests);
}

std::vector<RestoreResult> restore_results_from_result(const Message& result) {
    return records_of<RestoreResult>(result);
}

std::vector<FolderChange> folder_changes_from_result(const Message& result) {
    return records_of<FolderChange>(result);
}

std::vector<TorrentDebugInfo> debug_from_result(const Message& result) {
    return records_of<TorrentDebugInfo>(result);
}

SessionDebugInfo session_debug_from_result(const Message& result) {
    return result.is_object() ? result.get<SessionDebugInfo>() : SessionDebugInfo{};
}

std::vector<TrackerRow> trackers_from_result(const Message& result) {
    return records_of<TrackerRow>(result);
}

std::vector<PeerRow> peers_from_result(const Message& result) {
    return records_of<PeerRow>(result);
}

std::vector<PieceRow> pieces_from_result(const Message& result) {
    return records_of<PieceRow>(result);
}

std::optional<TorrentDetails> details_from_result(const Message& result) {
    if (!result.is_object())
        return std::nullopt;
    return result.get<TorrentDetails>();
}

std::vector<FileState> file_states_from_result(const Message& result) {
    return records_of<FileState>(result);
}

PieceMap piece_map_from_result(const Message& result) {
    return result.is_object() ? result.get<PieceMap>() : PieceMap{};
}

}  // namespace talvoro::worker_protocol
