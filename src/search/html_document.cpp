/*
 * Parses an HTML page into a MyHTML tree and answers CSS selector queries on it through MyCSS and
 * Modest. The constructor feeds the page to the parser piece by piece and then sets up the
 * selector engine, so a finished object is ready for queries. A query parses its selector, runs
 * the finder and returns bare tree nodes, which the text and attribute readers take as they are.
 * The library handles, the deadline and the stop flag sit in one owned struct, which parsing and
 * the later limit checks share.
 */
#include "search/html_document.h"

#include <modest/finder/finder.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <mycss/selectors/list.h>
#include <myhtml/myhtml.h>
#include <myhtml/tree.h>

#include <algorithm>

#include <QString>

namespace talvoro {

namespace {

myhtml_tree_node_t* as_node(HtmlDocument::Element element) {
    return static_cast<myhtml_tree_node_t*>(element);
}

// Starts at the parent, so a node does not count as its own descendant.
bool is_descendant(myhtml_tree_node_t* node, myhtml_tree_node_t* scope) {
    for (myhtml_tree_node_t* up = myhtml_node_parent(node); up; up = myhtml_node_parent(up)) {
        if (up == scope)
            return true;
    }
    return false;
}

// Walks the element's subtree without recursion: the page decides how deep it is.
void collect_text(myhtml_tree_node_t* root, std::string& out) {
    myhtml_tree_node_t* node = myhtml_node_child(root);
    while (node) {
        const myhtml_tag_id_t tag = myhtml_node_tag_id(node);
        if (tag == MyHTML_TAG__TEXT) {
            size_t length = 0;
            const char* text = myhtml_node_text(node, &length);
            if (text)
                out +=
                    QString::fromUtf8(text, static_cast<qsizetype>(length)).trimmed().toStdString();
        } else if (tag != MyHTML_TAG__COMMENT && myhtml_node_child(node)) {
            node = myhtml_node_child(node);
            continue;
        }
        // With nothing to descend into, climbs to the nearest ancestor that has a next sibling.
        // The root test comes first, so the walk does not step onto the root's own siblings. A
        // paragraph holding "a ", a bold "b" and " c" is visited in that order and gives "abc".
        while (node != root && !myhtml_node_next(node))
            node = myhtml_node_parent(node);
        node = node == root ? nullptr : myhtml_node_next(node);
    }
}

// Small enough that a page past its depth is noticed after little more work.
constexpr size_t kParseChunkBytes = 16 * 1024;

}  // namespace

struct HtmlDocument::Parts {
    myhtml_t* html = nullptr;
    myhtml_tree_t* tree = nullptr;
    mycss_t* css = nullptr;
    mycss_entry_t* css_entry = nullptr;
    modest_finder_t* finder = nullptr;
    std::chrono::steady_clock::time_point deadline;
    const std::atomic<bool>* stop = nullptr;

    // Frees in reverse order of creation. The null tests matter because the constructor can throw
    // halfway: _parts is already built by then, so this still runs, with the later handles null.
    ~Parts() {
        if (finder)
            modest_finder_destroy(finder, true);
        if (css_entry)
            mycss_entry_destroy(css_entry, true);
        if (css)
            mycss_destroy(css, true);
        if (tree)
            myhtml_tree_destroy(tree);
        if (html)
            myhtml_destroy(html);
    }
};

HtmlDocument::HtmlDocument(std::string_view utf8_html, HtmlLimits limits)
    : _parts(std::make_unique<Parts>()) {
    Parts& p = *_parts;
    // Set before parsing, so the parse and later check_limits calls draw on one time allowance.
    p.deadline = std::chrono::steady_clock::now() + limits.max_time;
    p.stop = limits.stop;
    p.html = myhtml_create();
    if (!p.html ||
        myhtml_init(p.html, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK) {
        throw HtmlQueryError("HTML parser unavailable");
    }
    p.tree = myhtml_tree_create();
    if (!p.tree || myhtml_tree_init(p.tree, p.html) != MyHTML_STATUS_OK) {
        throw HtmlQueryError("HTML parser unavailable");
    }
    // In chunks, so that the depth, the time and the stop flag are looked at as it goes.
    myhtml_encoding_set(p.tree, MyENCODING_UTF_8);
    // At least one chunk: the parser's end step needs its start, even for an empty page.
    size_t at = 0;
    do {
        // A page of 40,000 bytes goes in as 16,384, 16,384 and 7,232 bytes, an empty one as a
        // single piece of length 0.
        const size_t length = std::min(kParseChunkBytes, utf8_html.size() - at);
        if (myhtml_parse_chunk(p.tree, utf8_html.data() + at, length) != MyHTML_STATUS_OK)
            throw HtmlQueryError("HTML page could not be parsed");
        // The stack of elements still open is the nesting depth at the end of this chunk. Single
        // mode parses on this thread, so the stack is at rest when read here.
        if (p.tree->open_elements->length > limits.max_depth)
            throw HtmlPageTooComplex();
        check_limits();
        at += length;
    } while (at < utf8_html.size());
    if (myhtml_parse_chunk_end(p.tree) != MyHTML_STATUS_OK)
        throw HtmlQueryError("HTML page could not be parsed");
    p.css = mycss_create();
    p.css_entry = mycss_entry_create();
    if (!p.css || mycss_init(p.css) != MyCSS_STATUS_OK || !p.css_entry ||
        mycss_entry_init(p.css, p.css_entry) != MyCSS_STATUS_OK) {
        throw HtmlQueryError("CSS parser unavailable");
    }
    p.finder = modest_finder_create_simple();
    if (!p.finder)
        throw HtmlQueryError("CSS selector engine unavailable");
}

HtmlDocument::~HtmlDocument() = default;

void HtmlDocument::check_limits() const {
    // The stop flag is tested first, so a stopped page past its deadline still reports the stop. A
    // null flag leaves only the deadline.
    if (_parts->stop && *_parts->stop)
        throw HtmlParseStopped();
    if (std::chrono::steady_clock::now() > _parts->deadline)
        throw HtmlPageTooComplex();
}

std::vector<HtmlDocument::Element> HtmlDocument::select(std::string_view selector,
                                                        Element scope) const {
    if (QString::fromUtf8(selector.data(), static_cast<qsizetype>(selector.size()))
            .trimmed()
            .isEmpty()) {
        throw HtmlQueryError("empty selector");
    }
    Parts& p = *_parts;
    mystatus_t status = 0;
    mycss_selectors_t* selectors = mycss_entry_selectors(p.css_entry);
    mycss_selectors_list_t* list = mycss_selectors_parse(selectors, MyENCODING_UTF_8,
                                                         selector.data(), selector.size(), &status);
    // A non-null list does not prove a good selector: the status, the list's bad flag and each
    // entry are tested too, and a rejected list is still freed before the throw.
    bool valid =
        list && status == MyCSS_STATUS_OK && !(list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD);
    for (size_t i = 0; valid && i < list->entries_list_length; ++i)
        valid = list->entries_list[i].entry != nullptr;
    if (!valid) {
        if (list)
            mycss_selectors_list_destroy(selectors, list, true);
        throw HtmlQueryError("invalid selector: " + std::string(selector));
    }
    myhtml_tree_node_t* root = scope ? as_node(scope) : myhtml_tree_get_document(p.tree);
    myhtml_collection_t* found = nullptr;
    modest_finder_by_selectors_list(p.finder, root, list, &found);
    std::vector<Element> result;
    if (found) {
        for (size_t i = 0; i < found->length; ++i) {
            myhtml_tree_node_t* node = found->list[i];
            // A scoped query keeps only nodes strictly below the scope, so the scope itself is
            // dropped even if it matches.
            if (!scope || is_descendant(node, as_node(scope)))
                result.push_back(node);
        }
        // Frees only the collection; the nodes in the result belong to the tree.
        myhtml_collection_destroy(found);
    }
    mycss_selectors_list_destroy(selectors, list, true);
    return result;
}

std::string HtmlDocument::joined_text(Element element) {
    std::string out;
    collect_text(as_node(element), out);
    return out;
}

std::string HtmlDocument::attribute(Element element, std::string_view name) {
    myhtml_tree_attr_t* attr = myhtml_attribute_by_key(as_node(element), name.data(), name.size());
    if (!attr)
        return {};
    size_t length = 0;
    const char* value = myhtml_attribute_value(attr, &length);
    // An attribute written without a value reads as empty, just like an absent one.
    return value ? std::string(value, length) : std::string();
}

}  // namespace talvoro
