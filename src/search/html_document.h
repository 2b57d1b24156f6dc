#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvoro {

class HtmlQueryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A page nested deeper, or slower to take apart, than its limits allow.
class HtmlPageTooComplex : public HtmlQueryError {
public:
    HtmlPageTooComplex() : HtmlQueryError("page too complex") {}
};

// The stop flag of the page's limits was set.
class HtmlParseStopped : public HtmlQueryError {
public:
    HtmlParseStopped() : HtmlQueryError("stopped") {}
};

// What one page may cost. The parser's work grows with the square of the nesting depth,
// and the page decides the depth, so both are bounded.
struct HtmlLimits {
    std::size_t max_depth = 512;
    std::chrono::steady_clock::duration max_time = std::chrono::seconds(10);
    const std::atomic<bool>* stop = nullptr;
};

// A parsed HTML5 document queried with CSS selectors. Elements are opaque handles valid
// while the document lives.
class HtmlDocument {
public:
    using Element = void*;

    // Throws HtmlPageTooComplex or HtmlParseStopped when the page breaks its limits.
    explicit HtmlDocument(std::string_view utf8_html, HtmlLimits limits = {});
    ~HtmlDocument();
    HtmlDocument(const HtmlDocument&) = delete;
    HtmlDocument& operator=(const HtmlDocument&) = delete;

    // Elements matching `selector` in document order: in the whole document, or among the
    // descendants of `scope`. Throws HtmlQueryError for an empty or invalid selector.
    std::vector<Element> select(std::string_view selector, Element scope = nullptr) const;

    // Throws as the constructor does once the page's time is up or its stop flag is set;
    // for the work done on the parsed document.
    void check_limits() const;

    // Every text piece inside the element, each trimmed, joined with nothing between.
    static std::string joined_text(Element element);
    // The attribute's value; empty when absent.
    static std::string attribute(Element element, std::string_view name);

private:
    struct Parts;
    std::unique_ptr<Parts> _parts;
};

}  // namespace talvoro
