#pragma once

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

// A parsed HTML5 document queried with CSS selectors. Elements are opaque handles valid
// while the document lives.
class HtmlDocument {
public:
    using Element = void*;

    explicit HtmlDocument(std::string_view utf8_html);
    ~HtmlDocument();
    HtmlDocument(const HtmlDocument&) = delete;
    HtmlDocument& operator=(const HtmlDocument&) = delete;

    // Elements matching `selector` in document order: in the whole document, or among the
    // descendants of `scope`. Throws HtmlQueryError for an empty or invalid selector.
    std::vector<Element> select(std::string_view selector, Element scope = nullptr) const;

    // Every text piece inside the element, each trimmed, joined with nothing between.
    static std::string joined_text(Element element);
    // The attribute's value; empty when absent.
    static std::string attribute(Element element, std::string_view name);

private:
    struct Parts;
    std::unique_ptr<Parts> _parts;
};

}  // namespace talvoro
