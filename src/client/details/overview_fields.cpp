/*
 * Turns one TorrentDetails record into the ordered lines of the Overview tab. overview_lines
 * formats the values in one pass with the helpers here and keeps nothing between calls, so a new
 * record or language needs a new call. limit_kb_of also serves TorrentControls, so the tab and the
 * limits read there round the same way.
 */
#include "client/details/overview_fields.h"

#include <QDateTime>
#include <cstdio>

#include <algorithm>
#include "client/format.h"

namespace talvoro {

namespace {

// Zero or a negative number means the time is not known; otherwise 1970 or earlier would be shown.
std::string time_text(long long seconds) {
    if (seconds <= 0)
        return "--";
    return QDateTime::fromSecsSinceEpoch(seconds).toString("yyyy-MM-dd HH:mm:ss").toStdString();
}

// Prints the limit after rounding to whole KB: 1536 bytes/s becomes 1 KB and is shown as a rate of
// 1024.
std::string limit_text(int bytes_per_second, const Translator& t, const std::string& lang) {
    const int kb = limit_kb_of(bytes_per_second);
    return kb == 0 ? t("details_unlimited") : format_rate(kb * 1024.0, lang);
}

// The library's state name in the table's words where the table has one.
std::string state_text(const std::string& state, const Translator& t) {
    // "checking" may stand anywhere in the name, while "downloading" has to begin it, so
    // "downloading_metadata" counts as downloading too. A name that matches nothing is shown as it
    // is, untranslated.
    if (state.find("checking") != std::string::npos)
        return t("status_checking");
    if (state.rfind("downloading", 0) == 0)
        return t("status_downloading");
    if (state == "seeding" || state == "finished")
        return t("status_seeding");
    return state;
}

}  // namespace

int limit_kb_of(int bytes_per_second) {
    // Pause holds a torrent at 1 byte/s: that is no limit of the user's.
    if (bytes_per_second <= 1)
        return 0;
    // Division alone would turn 2 to 1023 bytes/s into 0, which reads as no limit, so such small
    // limits show as 1.
    return std::max(1, bytes_per_second / 1024);
}

std::vector<OverviewLine> overview_lines(const TorrentDetails& d, const Translator& t,
                                         const std::string& lang) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.3f", d.ratio);
    char progress[32];
    std::snprintf(progress, sizeof progress, "%.1f%%", d.progress * 100.0);
    std::string state = state_text(d.state, t);
    // A running move replaces the state's own words, while an error is appended to whichever text
    // stands, so both can show together.
    if (d.moving_storage)
        state = t("details_moving");
    if (!d.error.empty())
        state += " — " + d.error;
    const std::string pieces = d.num_pieces > 0
                                   ? std::to_string(d.num_pieces) + " × " +
                                         format_bytes(static_cast<double>(d.piece_length), lang)
                                   : std::string("--");
    // Labels go out as untranslated keys; only the values are already in the given language.
    return {
        {"header_name", d.name},
        {"header_size", format_bytes(static_cast<double>(d.total_size), lang) + " (" +
                            t("details_wanted") + ": " +
                            format_bytes(static_cast<double>(d.total_wanted), lang) + ")"},
        {"header_progress", progress},
        {"stat_downloaded", format_bytes(static_cast<double>(d.total_downloaded), lang)},
        {"stat_uploaded", format_bytes(static_cast<double>(d.total_uploaded), lang)},
        {"details_ratio", ratio},
        {"header_down", format_rate(static_cast<double>(d.download_rate), lang) + " (" +
                            t("details_limit") + ": " + limit_text(d.download_limit, t, lang) +
                            ")"},
        {"header_up", format_rate(static_cast<double>(d.upload_rate), lang) + " (" +
                          t("details_limit") + ": " + limit_text(d.upload_limit, t, lang) + ")"},
        {"header_eta", format_eta(d.eta_seconds, lang)},
        {"header_state", state},
        {"details_added", time_text(d.added_time)},
        {"details_completed", time_text(d.completed_time)},
        {"details_pieces", pieces},
        {"details_sequential", d.sequential ? t("details_yes") : t("details_no")},
        {"details_comment", d.comment.empty() ? "--" : d.comment},
        {"details_creator", d.creator.empty() ? "--" : d.creator},
        {"details_info_hash", d.info_hash},
        {"details_save_path", d.save_path},
    };
}

}  // namespace talvoro
