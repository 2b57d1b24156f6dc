#pragma once

#include <string>

#include "client/user_choices.h"

namespace talvoro {

class CoreInterface;
class ExistingData;
class QueueMarks;
class RemovedRows;
class SessionKeeper;

// What the user does to a torrent already in the client, for one torrent at a time: the
// window applies these to its selected rows (last row first where that matters).
//
// Engine failures of pause, resume and remove are passed on, as the callers decide what
// the user sees; a failed stop falls back to pause.
class TorrentActions {
public:
    TorrentActions(CoreInterface& core, SessionKeeper& session, ExistingData& existing,
                   UserChoices& choices, QueueMarks& queue, RemovedRows& removed);

    void start(const std::string& info_hash);
    void pause(const std::string& info_hash);
    void stop(const std::string& info_hash);
    // `now` in seconds; the removal mark lasts 4 s.
    void remove(const std::string& info_hash, double now);
    // Removes the torrent from the engine, then deletes its listed files (see
    // TorrentDataRemoval).
    void remove_with_files(const std::string& info_hash, double now);

    enum class OpenResult { opened, metadata_missing, open_failed };
    OpenResult _open_torrent_file(const std::string& info_hash);
    OpenResult _open_torrent_folder(const std::string& info_hash);

private:
    void _hold(const std::string& info_hash, UserChoices::Hold hold);
    void _forget(const std::string& info_hash, double now);

    CoreInterface& _core;
    SessionKeeper& _session;
    ExistingData& _existing;
    UserChoices& _choices;
    QueueMarks& _queue;
    RemovedRows& _removed;
};

}  // namespace talvoro
