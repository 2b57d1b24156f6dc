#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace talvoro {

// A failure to write or open one of the program's own files (the session file, the
// database). Carries the file and the system's reason, so the window can say which file
// failed and why instead of showing a bare failure. An empty file means the failure was
// not about a file (a bad argument, say).
class StoreError : public std::runtime_error {
public:
    StoreError(const std::string& what, std::filesystem::path file = {}, std::string reason = {})
        : std::runtime_error(what), _file(std::move(file)), _reason(std::move(reason)) {}
    const std::filesystem::path& file() const { return _file; }
    const std::string& reason() const { return _reason; }

private:
    std::filesystem::path _file;
    std::string _reason;
};

}  // namespace talvoro
