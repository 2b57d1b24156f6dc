#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "engine/records.h"

namespace talvoro {

// Whether a torrent's files lie under `folder` with their sizes, so that its resume data
// can be trusted without a check: every file, or, for more than 200, a sample from the
// start, the middle and the end. Files without data are not looked for.
bool data_lies_in(const std::string& folder, std::size_t count,
                  const std::function<FileEntry(std::size_t)>& file_at);

}  // namespace talvoro
