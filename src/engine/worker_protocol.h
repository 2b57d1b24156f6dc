#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/core_interface.h"
#include "engine/records.h"

namespace talvoro {

class Config;

// Messages between CoreProxy and the worker child: one JSON object per line, UTF-8.
// Requests are {"id", "cmd", arguments...}; answers {"id", "ok", "result"} or
// {"id", "ok", "error"}; the readiness message has id 0.
namespace worker_protocol {

using Message = nlohmann::ordered_json;

// One message as one line of text, without the line feed. Invalid UTF-8 in texts is
// replaced rather than failing, so a torrent with a broken file name cannot stop the channel.
std::string encode(const Message& message);
// nullopt when the line is not a JSON object.
std::optional<Message> decode(const std::string& line);

Message request(long long id, const std::string& cmd, Message arguments);
Message answer_ok(long long id, Message result);
Message answer_error(long long id, const std::string& error);
// Sent while a long request (create_torrent) is under way: {"id", "progress": {"done",
// "total"}}, without "ok"; the final answer follows with the same id.
Message progress(long long id, int done, int total);
Message readiness_ok();
Message readiness_failed(const std::string& error);

// Status records travel with their fields in this order: info_hash, name, total_size,
// progress, download_rate, upload_rate, total_uploaded, num_peers, num_seeds, eta_seconds,
// state, ratio, paused, checking, is_seed, error (a reader takes a missing one as empty).
Message status_to_message(const TorrentStatus& status);
TorrentStatus status_from_message(const Message& message);

// Thrown for a command name the worker does not know; what() is "Unknown command: <name>".
class UnknownCommand : public EngineError {
public:
    explicit UnknownCommand(const std::string& name);
};

// Carries out one request on the engine and returns its `result`. Missing or mistyped
// arguments take the worker's defaults. `apply_updated_settings` replaces `config` with
// the tree it carries before re-applying. `progress` is handed to create_torrent.
// Failures propagate.
Message dispatch(CoreInterface& core, Config& config, const Message& request,
                 const HashProgress& progress = {});

// The error text of a failed command: the failure's text, a line feed and a short trace
// of where it failed.
std::string failure_text(const std::string& cmd, const std::exception& failure);

// Results back into records; tolerant of missing fields and of an empty result.
std::string text_or_empty(const Message& result);
std::optional<TorrentSummary> summary_from_result(const Message& result);
std::vector<FileEntry> files_from_result(const Message& result);
std::vector<TorrentStatus> statuses_from_result(const Message& result);
StatusChanges changes_from_result(const Message& result);
Message restore_requests_message(const std::vector<RestoreRequest>& requests);
std::vector<RestoreResult> restore_results_from_result(const Message& result);
std::vector<FolderChange> folder_changes_from_result(const Message& result);
std::vector<TorrentDebugInfo> debug_from_result(const Message& result);
SessionDebugInfo session_debug_from_result(const Message& result);
std::vector<TrackerRow> trackers_from_result(const Message& result);
std::vector<PeerRow> peers_from_result(const Message& result);
std::vector<PieceRow> pieces_from_result(const Message& result);
std::optional<TorrentDetails> details_from_result(const Message& result);
std::vector<FileState> file_states_from_result(const Message& result);
PieceMap piece_map_from_result(const Message& result);

}  // namespace worker_protocol

}  // namespace talvoro
