/*
 * Implements the engine interface with no session behind it. Adding or creating a torrent throws
 * EngineError with the stored reason, the other commands return without effect, and queries give
 * empty values. The one answer with content is get_status_changes, which marks itself as full so
 * that a caller's old rows disappear.
 */
#include "engine/null_core.h"

#include <utility>

namespace talvoro {

NullCore::NullCore(std::string reason_text) : reason(std::move(reason_text)) {}

void NullCore::set_global_limits(int, int) {}
void NullCore::restore_global_limits() {}
void NullCore::apply_updated_settings() {}

// Throwing, rather than returning an empty hash, gives the caller a text to show; the path is not
// looked at.
std::string NullCore::add_torrent_file(const std::string&, const std::string&, bool) {
    throw EngineError(reason);
}

std::string NullCore::add_magnet(const std::string&, const std::string&) {
    throw EngineError(reason);
}

// The file is not opened, so a valid torrent file also gives no summary, and no exception tells
// the caller why.
std::optional<TorrentSummary> NullCore::inspect_torrent_file(const std::string&) {
    return std::nullopt;
}

std::string NullCore::create_torrent(const std::string&, const std::string&,
                                     const std::vector<std::string>&) {
    throw EngineError(reason);
}

// These commands accept any hash, known or not, and do not throw, so callers need no special case
// while no engine runs.
void NullCore::remove_torrent(const std::string&, bool) {}
void NullCore::pause_torrent(const std::string&) {}
void NullCore::resume_torrent(const std::string&) {}
void NullCore::stop_torrent(const std::string&) {}
void NullCore::set_torrent_limits(const std::string&, int, int) {}
void NullCore::set_sequential(const std::string&, bool) {}
void NullCore::set_file_priorities(const std::string&, const std::vector<int>&) {}
std::vector<FileEntry> NullCore::get_files(const std::string&) {
    return {};
}
std::vector<TorrentStatus> NullCore::get_status_snapshot() {
    return {};
}
std::vector<TorrentDebugInfo> NullCore::get_debug_snapshot() {
    return {};
}
SessionDebugInfo NullCore::get_session_debug() {
    return {};
}
void NullCore::force_announce_all() {}
std::vector<TrackerRow> NullCore::get_trackers(const std::string&) {
    return {};
}
std::string NullCore::make_magnet(const std::string&) {
    return {};
}
void NullCore::save_resume_data_all() {}
void NullCore::shutdown() {}
std::vector<PeerRow> NullCore::get_peers(const std::string&, int) {
    return {};
}
std::vector<PieceRow> NullCore::get_pieces(const std::string&, int) {
    return {};
}
// An answer with `full` unset and both lists empty would mean "nothing changed", and
// apply_status_changes would leave the rows of a previous engine standing. With `full` set and
// `changed` empty it replaces them by an empty list. The sequence stays 0, whatever the caller
// asked with.
StatusChanges NullCore::get_status_changes(long long) {
    StatusChanges none;
    none.full = true;
    return none;
}

void NullCore::force_recheck(const std::string&) {}
void NullCore::move_storage(const std::string&, const std::string&) {}
std::optional<TorrentDetails> NullCore::get_torrent_details(const std::string&) {
    return std::nullopt;
}
std::vector<FileState> NullCore::get_file_states(const std::string&) {
    return {};
}
PieceMap NullCore::get_piece_map(const std::string&) {
    return {};
}
void NullCore::set_trackers(const std::string&, const std::vector<TrackerRow>&) {}
void NullCore::force_reannounce(const std::string&) {}
void NullCore::replace_torrent_limits(const std::string&, int, int) {}

}  // namespace talvoro
