/*
 * Stores an entry only for torrents that are held, and notes a change only when the new hold
 * differs from the present one.
 */
#include "client/user_choices.h"

namespace talvoro {

UserChoices::Hold UserChoices::hold(const std::string& info_hash) const {
    auto it = _holds.find(info_hash);
    return it == _holds.end() ? Hold::none : it->second;
}

void UserChoices::set(const std::string& info_hash, Hold hold) {
    if (hold == this->hold(info_hash))
        return;
    if (hold == Hold::none)
        _holds.erase(info_hash);
    else
        _holds[info_hash] = hold;
    _changes.note(info_hash);
}

}  // namespace talvoro
