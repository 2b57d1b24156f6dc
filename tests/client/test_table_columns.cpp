#include <QtTest>
#include <nlohmann/json.hpp>

#include "client/table_columns.h"
#include "core/config.h"
#include "support/test_home.h"

using namespace talvoro;

namespace {

constexpr int kName = static_cast<int>(TableColumn::name);
constexpr int kSize = static_cast<int>(TableColumn::size);
constexpr int kDown = static_cast<int>(TableColumn::down);
constexpr int kEta = static_cast<int>(TableColumn::eta);
constexpr int kState = static_cast<int>(TableColumn::state);

RowData row(const std::string& name, long long size, long long down, long long eta,
            RowState state = RowState::downloading) {
    RowData r;
    r.info_hash = name;
    r.name = name;
    r.total_size = size;
    r.down = down;
    r.eta = eta;
    r.state = state;
    return r;
}

std::vector<std::string> names_in(const std::vector<RowData>& rows, const std::vector<int>& order) {
    std::vector<std::string> out;
    for (int i : order)
        out.push_back(rows[static_cast<size_t>(i)].name);
    return out;
}

}  // namespace

class TableColumnsTest : public QObject {
    Q_OBJECT
private slots:
    void header_clicks_cycle_through_three_orders() {
        ColumnSort sort;
        QVERIFY(!sort.active());
        sort.click(kSize);
        QCOMPARE(sort, (ColumnSort{kSize, false}));
        sort.click(kSize);
        QCOMPARE(sort, (ColumnSort{kSize, true}));
        sort.click(kSize);
        QCOMPARE(sort, ColumnSort{});
        // Another column starts its own cycle from ascending, whatever the last state.
        sort.click(kSize);
        sort.click(kSize);
        sort.click(kDown);
        QCOMPARE(sort, (ColumnSort{kDown, false}));
    }

    void shown_order_follows_the_column_and_keeps_ties_in_default_order() {
        // The default (rank) order as the table update wrote the rows.
        const std::vector<RowData> rows = {
            row("Delta", 300, 0, -1, RowState::seeding),
            row("alpha", 100, 50, 90),
            row("Charlie", 100, 900, 10),
            row("bravo", 200, 0, -1, RowState::paused),
        };
        using Names = std::vector<std::string>;
        QCOMPARE(names_in(rows, display_order(rows, {})),
                 (Names{"Delta", "alpha", "Charlie", "bravo"}));
        // Equal sizes keep their default order in both directions.
        QCOMPARE(names_in(rows, display_order(rows, {kSize, false})),
                 (Names{"alpha", "Charlie", "bravo", "Delta"}));
        QCOMPARE(names_in(rows, display_order(rows, {kSize, true})),
                 (Names{"Delta", "bravo", "alpha", "Charlie"}));
        // Names compare without case.
        QCOMPARE(names_in(rows, display_order(rows, {kName, false})),
                 (Names{"alpha", "bravo", "Charlie", "Delta"}));
        // An unknown time left sorts after every known one.
        QCOMPARE(names_in(rows, display_order(rows, {kEta, false})),
                 (Names{"Charlie", "alpha", "Delta", "bravo"}));
        // States group as the default ranks do: downloading, seeding, paused.
        QCOMPARE(names_in(rows, display_order(rows, {kState, false})),
                 (Names{"alpha", "Charlie", "Delta", "bravo"}));
    }

    // After some rows changed, the shown order stands exactly when sorting again would
    // give the same order.
    void order_check_after_changed_rows_agrees_with_a_new_sort() {
        const std::vector<RowData> before = {row("a", 100, 0, -1), row("b", 200, 0, -1),
                                             row("c", 300, 0, -1), row("d", 300, 0, -1)};
        const ColumnSort by_size{kSize, false};
        const ColumnSort by_name_down{kName, true};
        struct Case {
            size_t changed;
            long long size;
            ColumnSort sort;
        };
        const Case cases[] = {
            {1, 250, by_size},       // still between its neighbours
            {1, 50, by_size},        // before the first now
            {0, 300, by_size},       // equal to c: ties keep the default order, a before c
            {3, 300, by_size},       // unchanged value
            {2, 400, by_size},       // passes d
            {1, 999, by_name_down},  // another column than the one changed
            {1, 999, {}},            // the default order never breaks here
        };
        for (const Case& c : cases) {
            std::vector<RowData> rows = before;
            const std::vector<int> order = display_order(rows, c.sort);
            std::vector<int> shown_of(order.size());
            for (size_t i = 0; i < order.size(); ++i)
                shown_of[static_cast<size_t>(order[i])] = static_cast<int>(i);
            rows[c.changed].total_size = c.size;
            const bool holds = display_order_holds(rows, order, shown_of, c.sort, {c.changed});
            QCOMPARE(holds, display_order(rows, c.sort) == order);
        }
    }

    void kept_columns_survive_a_round_trip_through_the_file() {
        Config config(default_config());
        ColumnLayout layout = default_column_layout();
        std::swap(layout.order[1], layout.order[8]);
        layout.hidden[kEta] = true;
        layout.widths[kDown] = 123;
        layout.sort = {kSize, true};
        store_column_layout(config, layout);
        QCOMPARE(save_config(config), std::string());

        const Config reloaded = load_config();
        QCOMPARE(load_column_layout(reloaded), layout);
        // Ids, not positions, are stored, so the file stays readable.
        const Json stored = reloaded.get({"ui", "table_columns"}, Json());
        QCOMPARE(stored["hidden"], Json::array({"eta"}));
        QCOMPARE(stored["widths"]["down"], Json(123));
        QCOMPARE(stored["sort"]["column"], Json("size"));
    }

    void damaged_column_records_fall_back_part_by_part() {
        Config config(default_config());
        config.set({"ui", "table_columns"},
                   Json{{"order", Json::array({"size", "name", "size"})},
                        {"hidden", Json::array({"name", "state", 7, "nonsense"})},
                        {"widths", Json{{"size", -40}, {"up", "wide"}, {"peers", 99}}},
                        {"sort", Json{{"column", "nope"}, {"descending", true}}}});
        const ColumnLayout layout = load_column_layout(config);
        const ColumnLayout fresh = default_column_layout();
        QCOMPARE(layout.order, fresh.order);  // not every column once
        std::vector<bool> hidden(kTableColumnCount, false);
        hidden[kState] = true;  // the name column can't be hidden
        QCOMPARE(layout.hidden, hidden);
        QCOMPARE(layout.widths[kSize], 0);
        QCOMPARE(layout.widths[static_cast<int>(TableColumn::up)], 0);
        QCOMPARE(layout.widths[static_cast<int>(TableColumn::peers)], 99);
        QCOMPARE(layout.sort, ColumnSort{});

        config.set({"ui", "table_columns"}, "not an object");
        QCOMPARE(load_column_layout(config), fresh);
    }

    void widths_give_way_to_the_name_column_down_to_their_content() {
        const std::vector<ColumnNeed> needs = {{80, 200, 0}, {100, 100, 0}, {50, 150, 0}};
        using Widths = std::vector<int>;
        // Room for every reference width.
        QCOMPARE(fit_column_widths(1000, needs, 300), (Widths{200, 100, 150}));
        // 50 pixels short: the 220 pixels the columns could give shrink to 170, shared in
        // proportion to what each can give.
        QCOMPARE(fit_column_widths(700, needs, 300),
                 (Widths{80 + 170 * 120 / 220, 100, 50 + 170 * 100 / 220}));
        // Never below the content, even when the name column gets less than its floor.
        QCOMPARE(fit_column_widths(300, needs, 300), (Widths{80, 100, 50}));
        // Columns that may be cut give up to their least widths first, in proportion to
        // what each can give, before the name goes below its floor.
        const std::vector<ColumnNeed> cut = {
            {90, 200, 0, 60}, {100, 100, 0, 100}, {60, 150, 0, 30}};
        QCOMPARE(fit_column_widths(550, cut, 300), (Widths{90, 100, 60}));
        QCOMPARE(fit_column_widths(520, cut, 300), (Widths{90 - 15, 100, 60 - 15}));
        QCOMPARE(fit_column_widths(490, cut, 300), (Widths{60, 100, 30}));
        QCOMPARE(fit_column_widths(300, cut, 300), (Widths{60, 100, 30}));
        // A width the user dragged stays; the others fit around it.
        const std::vector<ColumnNeed> dragged = {{80, 200, 400}, {100, 100, 0}, {50, 150, 0}};
        QCOMPARE(fit_column_widths(1000, dragged, 300), (Widths{400, 100, 150}));
        QCOMPARE(fit_column_widths(900, dragged, 300), (Widths{400, 100, 100}));
    }
};

TALVORO_TEST_MAIN(TableColumnsTest)
#include "test_table_columns.moc"
