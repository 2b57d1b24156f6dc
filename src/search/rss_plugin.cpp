/*
 * Fetches a feed over HTTP and turns its entries into search hits. The search picks the address,
 * downloads the body within a size limit and under the thread's stop flag, and hands it to a
 * streaming XML parser that serves RSS items and Atom entries alike. Each entry's links are then
 * sorted by their form into magnet, torrent file and web page. Failures of the request or the XML
 * surface as SearchError.
 */
#include "search/rss_plugin.h"

#include <QXmlStreamReader>
#include <nlohmann/json.hpp>

#include "net/http_client.h"

namespace talvoro {

namespace {

constexpr int kFeedTimeoutMs = 20000;

bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Tracks nesting with one counter: 0 is outside an entry, 1 is the item or entry itself, 2 its
// direct children. Only depth 2 is read, so a title nested deeper, or the feed's own title at
// depth 0, is ignored.
std::vector<FeedEntry> parse_feed(const std::string& xml) {
    QXmlStreamReader reader(QByteArray::fromStdString(xml));
    std::vector<FeedEntry> entries;
    int depth_in_entry = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QString tag = reader.name().toString();
            if (depth_in_entry == 0) {
                if (tag == "item" || tag == "entry") {
                    entries.emplace_back();
                    depth_in_entry = 1;
                }
                continue;
            }
            ++depth_in_entry;
            FeedEntry& entry = entries.back();
            if (depth_in_entry != 2)
                continue;
            if (tag == "title") {
                // readElementText consumes the closing tag, so the end-element branch never sees
                // it and the depth must be lowered by hand. Child elements are allowed in a title;
                // in the date and link calls below they raise a reader error.
                entry.title = reader.readElementText(QXmlStreamReader::IncludeChildElements)
                                  .trimmed()
                                  .toStdString();
                --depth_in_entry;
            } else if (tag == "pubDate" || tag == "published") {
                entry.published = reader.readElementText().trimmed().toStdString();
                --depth_in_entry;
            } else if (tag == "link") {
                // Attributes must be taken before readElementText moves the reader on. Atom puts
                // the address in href, RSS in the element text.
                const QString href = reader.attributes().value("href").toString();
                const QString text = reader.readElementText().trimmed();
                --depth_in_entry;
                const QString address = href.isEmpty() ? text : href;
                if (!address.isEmpty())
                    entry.links.push_back(address.toStdString());
            } else if (tag == "enclosure") {
                const QString url = reader.attributes().value("url").toString();
                if (!url.isEmpty())
                    entry.links.push_back(url.toStdString());
            }
        } else if (reader.isEndElement() && depth_in_entry > 0) {
            --depth_in_entry;
        }
    }
    // The loop also ends on an error, so this check tells a complete feed from a broken one, whose
    // entries so far are discarded.
    if (reader.hasError())
        throw SearchError("feed is not valid XML: " + reader.errorString().toStdString());
    return entries;
}

std::string RssPlugin::name() const {
    return _text("name", "RSS");
}

std::vector<SearchResult> RssPlugin::search(const std::string& query, const std::string& category) {
    const std::string url_template = _text("search_url_template");
    const std::string url =
        url_template.empty() ? _text("url") : _build_url(url_template, query, category);
    if (url.empty())
        return {};
    HttpRequest request{url, {}, kFeedTimeoutMs, true};
    request.max_body_bytes = kMaxSearchPageBytes;
    request.cancelled = search_stop_flag();
    HttpResponse response = http_get(request);
    if (!response.error.empty())
        throw SearchError(response.error);
    if (response.status >= 400)
        throw SearchError("feed answered " + std::to_string(response.status));
    std::vector<SearchResult> hits;
    for (const FeedEntry& entry : parse_feed(response.body)) {
        SearchResult hit;
        hit.title = entry.title;
        hit.published_at = entry.published;
        for (const std::string& link : entry.links) {
            // A link can be both kinds: a magnet link ending in ".torrent" fills both fields. For
            // those two the last link wins, while page_url keeps the first remaining one.
            const bool is_magnet = link.rfind("magnet:", 0) == 0;
            const bool is_torrent = ends_with(link, ".torrent");
            if (is_magnet)
                hit.magnet = link;
            if (is_torrent)
                hit.torrent_url = link;
            if (!is_magnet && !is_torrent && hit.page_url.empty())
                hit.page_url = link;
        }
        hit.source = name();
        hit.category = category;
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace talvoro
