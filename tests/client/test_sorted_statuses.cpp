#include <QtTest>

#include "client/sorted_statuses.h"
#include "support/test_core.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::hash_for;
using talvoro::testing::make_status;

namespace {

using Names = std::vector<std::string>;

Names names_of(const SortedStatuses& book) {
    Names out;
    for (const TorrentStatus& s : book.sorted())
        out.push_back(s.name);
    return out;
}

StatusChanges delta(std::vector<TorrentStatus> changed, std::vector<std::string> removed = {}) {
    StatusChanges c;
    c.changed = std::move(changed);
    c.removed = std::move(removed);
    return c;
}

StatusChanges full(std::vector<TorrentStatus> all) {
    StatusChanges c = delta(std::move(all));
    c.full = true;
    return c;
}

// Sorted by name alone, unless a test gives ranks.
SortKey by_name(const TorrentStatus& s) {
    return {0, s.name};
}

}  // namespace

class SortedStatusesTest : public QObject {
    Q_OBJECT
private slots:
    void changes_are_told_apart_from_repeats() {
        SortedStatuses book;
        const auto a = make_status("a", 0.5);
        const auto b = make_status("b", 1.0);
        auto applied = book.apply(full({a, b}));
        QCOMPARE(applied.changed.size(), size_t(2));
        QCOMPARE(applied.keyed, applied.changed);  // new ones take their place first
        QVERIFY(applied.membership && applied.completion_changed && applied.finished_changed);

        // The same records again change nothing.
        applied = book.apply(full({a, b}));
        QVERIFY(applied.changed.empty() && !applied.membership);
        QVERIFY(!applied.completion_changed && !applied.finished_changed);

        // A rate of a finished torrent: changed, but neither its completion nor its row in
        // the list of finished torrents.
        auto b_busy = b;
        b_busy.upload_rate = 500;
        applied = book.apply(delta({b_busy}));
        QCOMPARE(applied.changed, SortedStatuses::HashSet{b.info_hash});
        QVERIFY(applied.keyed.empty());  // nothing its place depends on
        QVERIFY(!applied.completion_changed && !applied.finished_changed);

        // The unfinished one finishing changes both, and its place.
        auto a_done = a;
        a_done.progress = 1.0;
        applied = book.apply(delta({a_done}));
        QVERIFY(applied.completion_changed && applied.finished_changed);
        QCOMPARE(applied.keyed, SortedStatuses::HashSet{a.info_hash});
        // So do a new name and the start of a check.
        auto b_checking = b_busy;
        b_checking.checking = true;
        auto a_renamed = a_done;
        a_renamed.name = "a2";
        applied = book.apply(delta({b_checking, a_renamed}));
        QCOMPARE(applied.keyed, (SortedStatuses::HashSet{a.info_hash, b.info_hash}));
        applied = book.apply(delta({a_done}));

        // A full answer without a torrent removes it, as a removal does.
        applied = book.apply(full({a_done}));
        QCOMPARE(applied.gone, SortedStatuses::HashSet{b.info_hash});
        QVERIFY(applied.membership);
        QCOMPARE(names_of(book), (Names{"a"}));
        applied = book.apply(delta({}, {a.info_hash, hash_for("never seen")}));
        QCOMPARE(applied.gone, SortedStatuses::HashSet{a.info_hash});
        QCOMPARE(book.size(), size_t(0));
    }

    void the_order_is_mended_only_when_a_key_broke_it() {
        SortedStatuses book;
        auto b = make_status("b");
        auto d = make_status("d");
        auto f = make_status("f");
        book.apply(full({f, b, d}));
        book.rekey({b.info_hash, d.info_hash, f.info_hash}, by_name);
        QVERIFY(book.resort());
        QCOMPARE(names_of(book), (Names{"b", "d", "f"}));

        // Renamed within its neighbours: no new sort.
        d.name = "e";
        book.apply(delta({d}));
        book.rekey({d.info_hash}, by_name);
        QVERIFY(!book.resort());
        QCOMPARE(book.index_of(d.info_hash), std::optional<size_t>(1));

        // Renamed past a neighbour: sorted again, and the index follows.
        d.name = "a";
        book.apply(delta({d}));
        book.rekey({d.info_hash}, by_name);
        QVERIFY(book.resort());
        QCOMPARE(names_of(book), (Names{"a", "b", "f"}));
        QCOMPARE(book.index_of(f.info_hash), std::optional<size_t>(2));

        // A newcomer takes its place; equal keys keep the order they had.
        auto twin = make_status("b");
        twin.info_hash = hash_for("twin");
        book.apply(delta({twin}));
        book.rekey({twin.info_hash}, by_name);
        QVERIFY(book.resort());
        QCOMPARE(names_of(book), (Names{"a", "b", "b", "f"}));
        QCOMPARE(book.index_of(twin.info_hash), std::optional<size_t>(2));

        // A rank beats the name.
        book.rekey({d.info_hash}, [](const TorrentStatus& s) { return SortKey{1, s.name}; });
        QVERIFY(book.resort());
        QCOMPARE(names_of(book), (Names{"b", "b", "f", "a"}));
    }
};

TALVORO_CORE_TEST_MAIN(SortedStatusesTest)
#include "test_sorted_statuses.moc"
