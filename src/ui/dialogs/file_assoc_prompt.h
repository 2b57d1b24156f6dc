#pragma once

#include <functional>

class QWidget;

namespace talvoro {

class Config;

// Registers the association; true when done (or nothing to do on this system), throws
// std::exception with the failure text otherwise.
using AssociationRegistrar = std::function<bool()>;

// Asks once per start whether this program should open .torrent files, until the user
// has answered Yes; the answer is kept in file_assoc (prompted, choice, last_error). A box
// closed without a click on Yes or No (closed, Escape, a quit) records nothing.
// `registrar` defaults to register_torrent_association.
void _prompt_file_association(QWidget* parent, Config& config,
                              const AssociationRegistrar& registrar = {});

}  // namespace talvoro
