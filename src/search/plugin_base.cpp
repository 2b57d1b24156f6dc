/*
 * Holds what search plugins share: conversion of hits to and from JSON, strict reading of counts,
 * URL building and the stop flag. A hit written by search_result_to_json can be read back by
 * search_result_from_json, which relies on both using the same keys. The stop flag is a
 * thread-local pointer that SearchStopScope sets for its lifetime and search_stop_flag reads, so
 * plugins get it without a parameter.
 */
#include "search/plugin_base.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/config.h"

namespace talvoro {

namespace {

// Null and missing both become empty, and other non-strings become their JSON text, so a size
// stored as the number 700 reads as "700".
std::string text_member(const Json& value, const char* key) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Accepts one whole decimal number with optional outer whitespace: " +12\n" is cut to "+12", then
// "12", and gives 12.
long long parse_decimal(std::string_view text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    if (start == std::string_view::npos)
        throw SearchError("not an integer: empty");
    text = text.substr(start, end - start + 1);
    // std::from_chars takes a minus sign but not a plus, so the plus is removed first.
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    long long value = 0;
    auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The ptr check rejects trailing characters: "12 GB" stops at the space and throws. Values too
    // large for long long arrive as an error code.
    if (error != std::errc() || ptr != text.data() + text.size() || text.empty()) {
        throw SearchError("not an integer: " + std::string(text));
    }
    return value;
}

}  // namespace

Json search_result_to_json(const SearchResult& r) {
    Json j = Json::object();
    j["title"] = r.title;
    j["size"] = r.size;
    j["seeders"] = r.seeders;
    j["leechers"] = r.leechers;
    j["published_at"] = r.published_at;
    j["quality"] = r.quality;
    j["language"] = r.language;
    j["magnet"] = r.magnet;
    j["torrent_url"] = r.torrent_url;
    j["source"] = r.source;
    j["category"] = r.category;
    j["page_url"] = r.page_url;
    return j;
}

// Title is the one required member. The others default to empty or 0 when missing, but a count
// that is present must be readable: a null there throws, while a null text member reads as empty.
SearchResult search_result_from_json(const Json& value) {
    if (!value.is_object() || !value.contains("title") || !value["title"].is_string()) {
        throw SearchError("cached hit without title");
    }
    SearchResult r;
    r.title = value["title"].get<std::string>();
    r.size = text_member(value, "size");
    r.seeders = value.contains("seeders") ? count_from_json(value["seeders"]) : 0;
    r.leechers = value.contains("leechers") ? count_from_json(value["leechers"]) : 0;
    r.published_at = text_member(value, "published_at");
    r.quality = text_member(value, "quality");
    r.language = text_member(value, "language");
    r.magnet = text_member(value, "magnet");
    r.torrent_url = text_member(value, "torrent_url");
    r.source = text_member(value, "source");
    r.category = text_member(value, "category");
    r.page_url = text_member(value, "page_url");
    return r;
}

long long count_from_json(const Json& value) {
    if (value.is_number_integer())
        return value.get<long long>();
    // Fractions are cut toward zero: 3.9 gives 3 and -3.9 gives -3.
    if (value.is_number_float())
        return static_cast<long long>(std::trunc(value.get<double>()));
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_string())
        return parse_decimal(value.get_ref<const std::string&>());
    throw SearchError("count is not an integer");
}

long long count_from_text(const std::string& text) {
    // An element that was not found yields empty text, which counts as 0 here; count_from_json, in
    // contrast, throws on an empty string.
    if (text.empty())
        return 0;
    return parse_decimal(text);
}

std::string form_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127. Encoding goes byte by
    // byte, so "é" in UTF-8 becomes "%C3%A9".
    for (unsigned char c : text) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || c == '_' || c == '.' || c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string _build_url(const std::string& url_template, const std::string& query,
                       const std::string& category) {
    auto replace_all = [](std::string text, const std::string& marker, const std::string& value) {
        // The search resumes behind the inserted value, so a marker inside that value is not
        // expanded again and the loop ends.
        for (size_t at = text.find(marker); at != std::string::npos;
             at = text.find(marker, at + value.size())) {
            text.replace(at, marker.size(), value);
        }
        return text;
    };
    // Encoding the query first also protects the second pass: braces become %7B and %7D, so a
    // query of "{{category}}" is not taken for the marker.
    std::string url = replace_all(url_template, "{{query}}", form_encode(query));
    return replace_all(url, "{{category}}", form_encode(category));
}

namespace {
thread_local const std::atomic<bool>* t_stop_flag = nullptr;
}  // namespace

const std::atomic<bool>* search_stop_flag() {
    return t_stop_flag;
}

// The old pointer is saved before the body overwrites it, so scopes can nest; each must end on the
// thread that opened it, innermost first.
SearchStopScope::SearchStopScope(const std::atomic<bool>* flag) : _previous(t_stop_flag) {
    t_stop_flag = flag;
}

SearchStopScope::~SearchStopScope() {
    t_stop_flag = _previous;
}

SearchPlugin::SearchPlugin(const Config& config, Json definition)
    : _config(config), _definition(std::move(definition)) {}

// A value of another type gives the fallback, unlike text_member, which would turn it into text.
std::string SearchPlugin::_text(const char* key, const std::string& fallback) const {
    auto it = _definition.find(key);
    return it != _definition.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace talvoro
