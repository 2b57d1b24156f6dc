/*
 * Turns header clicks into a row order and the column layout into widths and stored settings.
 * display_order sorts indices and leaves the rows where they are, while display_order_holds uses
 * the same comparison to tell whether a few rewritten rows still fit that order, which spares a
 * full sort. Loading checks each stored part separately over the defaults, and storing writes
 * columns by id, not by number. fit_column_widths divides the window between the columns other
 * than the name.
 */
#include "client/table_columns.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <tuple>

#include "core/config.h"

namespace talvoro {

namespace {

// Indexed by column number, so the entries must stand in the order of TableColumn. The ids are
// also what the stored layout holds: renaming one makes an older setting that names it unknown.
const TableColumnInfo kColumns[kTableColumnCount] = {
    {"name", "header_name", 0},
    {"size", "header_size", 90},
    {"progress", "header_progress", 320},
    {"down", "header_down", 160},
    {"up", "header_up", 140},
    {"peers", "header_peers", 140},
    {"eta", "header_eta", 160},
    {"uploaded", "header_uploaded_total", 130},
    {"state", "header_state", 200},
};

constexpr int kMaxColumnWidth = 4000;

// States in the default rank order, so a sort by state groups them as the default does.
int state_rank(RowState state) {
    switch (state) {
        case RowState::downloading:
            return 0;
        case RowState::seeding:
            return 1;
        case RowState::paused:
        case RowState::waiting:
            return 2;
        case RowState::stopped:
        case RowState::error:  // held by the engine as a stop would
            return 3;
        case RowState::removed:
            return 4;
        case RowState::checking:
            return 5;
    }
    return 6;
}

// Unknown time left sorts after every known one.
long long eta_key(const RowData& row) {
    // An eta of 0 or -1 becomes the largest value, so a descending sort lists the unknown times
    // first.
    return row.eta > 0 ? row.eta : std::numeric_limits<long long>::max();
}

// -1, 0 or 1 as a is before, equal to or after b in the column's ascending order; the names
// are the rows' name_sort_key, read only for the name column.
int compare_rows(const RowData& a, const RowData& b, TableColumn column, const std::string& name_a,
                 const std::string& name_b) {
    // Needs nothing but operator<, so the same lambda serves numbers, strings and the tuples of
    // the peers column.
    auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (column) {
        case TableColumn::name:
            return cmp(name_a, name_b);
        case TableColumn::size:
            return cmp(a.total_size, b.total_size);
        case TableColumn::progress:
            return cmp(a.progress_value, b.progress_value);
        case TableColumn::down:
            return cmp(a.down, b.down);
        case TableColumn::up:
            return cmp(a.up, b.up);
        case TableColumn::peers:
            // Seeds decide and peers break the tie: 5 seeds with 2 peers come before 5 seeds with
            // 9 peers, and both before 6 seeds with none.
            return cmp(std::tie(a.seeds, a.peers), std::tie(b.seeds, b.peers));
        case TableColumn::eta:
            return cmp(eta_key(a), eta_key(b));
        case TableColumn::uploaded:
            return cmp(a.uploaded, b.uploaded);
        case TableColumn::state:
            return cmp(state_rank(a.state), state_rank(b.state));
    }
    return 0;
}

}  // namespace

const TableColumnInfo& table_column_info(int column) {
    // An out-of-range number gets the nearest column instead of reading past the array: -1 gives
    // the name, 9 gives the state.
    return kColumns[std::clamp(column, 0, kTableColumnCount - 1)];
}

int table_column_of(const std::string& id) {
    for (int c = 0; c < kTableColumnCount; ++c)
        if (id == kColumns[c].id)
            return c;
    return -1;
}

void ColumnSort::click(int clicked_column) {
    if (clicked_column != column) {
        column = clicked_column;
        descending = false;
    } else if (!descending) {
        descending = true;
    } else {
        column = -1;
        descending = false;
    }
}

std::vector<int> display_order(const std::vector<RowData>& rows, const ColumnSort& sort) {
    std::vector<int> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    // Without a usable sort column the result is the identity order, which is the default order
    // the rows came in.
    if (!sort.active() || sort.column >= kTableColumnCount)
        return order;
    const auto column = static_cast<TableColumn>(sort.column);
    std::vector<std::string> names(rows.size());
    // The keys are built once per row, not once per comparison. For other columns the strings stay
    // empty, but the vector keeps its full size because the comparison indexes it regardless.
    if (column == TableColumn::name)
        for (size_t i = 0; i < rows.size(); ++i)
            names[i] = name_sort_key(rows[i].name);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const auto ia = static_cast<size_t>(a);
        const auto ib = static_cast<size_t>(b);
        const int c = compare_rows(rows[ia], rows[ib], column, names[ia], names[ib]);
        // Descending flips the test instead of reversing the finished list, so equal rows keep
        // their default order in both directions. Equality must give false here, as
        // std::stable_sort requires a strict ordering.
        return sort.descending ? c > 0 : c < 0;
    });
    return order;
}

bool display_order_holds(const std::vector<RowData>& rows, const std::vector<int>& order,
                         const std::vector<int>& shown_of, const ColumnSort& sort,
                         const std::vector<size_t>& changed) {
    // The identity order does not depend on what the rows hold, so no rewrite can break it.
    if (!sort.active() || sort.column >= kTableColumnCount)
        return true;
    const auto column = static_cast<TableColumn>(sort.column);
    auto name_of = [&](size_t i) {
        return column == TableColumn::name ? name_sort_key(rows[i].name) : std::string();
    };
    // Rows equal in the column keep their default order, as the stable sort leaves them.
    auto in_order = [&](size_t a, size_t b) {
        const int c = compare_rows(rows[a], rows[b], column, name_of(a), name_of(b));
        // The index comparison stands in for the stability of the sort: two equal rows are in
        // order only when the one with the lower index is shown first, in either direction.
        return (sort.descending ? c > 0 : c < 0) || (c == 0 && a < b);
    };
    // An order is sorted when every neighbouring pair is; only pairs with a changed row
    // can have turned.
    for (size_t i : changed) {
        // The row is checked against its neighbours on both sides. With sizes shown as 10, 20, 30,
        // changing 20 to 35 passes on the left but fails against 30, so the order no longer holds.
        // The first and last shown rows have one neighbour to check.
        const auto shown = static_cast<size_t>(shown_of[i]);
        if (shown > 0 && !in_order(static_cast<size_t>(order[shown - 1]), i))
            return false;
        if (shown + 1 < order.size() && !in_order(i, static_cast<size_t>(order[shown + 1])))
            return false;
    }
    return true;
}

ColumnLayout default_column_layout() {
    ColumnLayout layout;
    layout.order.resize(kTableColumnCount);
    std::iota(layout.order.begin(), layout.order.end(), 0);
    layout.hidden.assign(kTableColumnCount, false);
    layout.widths.assign(kTableColumnCount, 0);
    return layout;
}

ColumnLayout load_column_layout(const Config& config) {
    ColumnLayout layout = default_column_layout();
    const Json stored = config.get({"ui", "table_columns"}, Json::object());
    if (!stored.is_object())
        return layout;

    // The order counts only when it names every column exactly once.
    if (auto it = stored.find("order"); it != stored.end() && it->is_array()) {
        std::vector<int> order;
        for (const Json& id : *it)
            if (id.is_string())
                order.push_back(table_column_of(id.get<std::string>()));
        std::vector<int> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        // An unknown id came in as -1, so comparing the sorted list with 0 to 8 rejects unknown,
        // repeated and missing columns in one test. An order with eight ids fails by its length.
        if (sorted == default_column_layout().order)
            layout.order = order;
    }
    if (auto it = stored.find("hidden"); it != stored.end() && it->is_array())
        for (const Json& id : *it) {
            const int column = id.is_string() ? table_column_of(id.get<std::string>()) : -1;
            // Above 0 rules out two cases at once: -1 for an unknown id, and 0 for the name, which
            // has to stay visible.
            if (column > 0)
                layout.hidden[static_cast<size_t>(column)] = true;
        }
    if (auto it = stored.find("widths"); it != stored.end() && it->is_object())
        for (const auto& [id, width] : it->items()) {
            const int column = table_column_of(id);
            // The name column takes no stored width. A negative number is clamped to 0, which
            // means automatic sizing, and 9000 becomes 4000.
            if (column > 0 && width.is_number())
                layout.widths[static_cast<size_t>(column)] =
                    std::clamp(width.get<int>(), 0, kMaxColumnWidth);
        }
    if (auto it = stored.find("sort"); it != stored.end() && it->is_object()) {
        const Json column = it->value("column", Json());
        const int c = column.is_string() ? table_column_of(column.get<std::string>()) : -1;
        if (c >= 0) {
            layout.sort.column = c;
            const Json descending = it->value("descending", Json(false));
            layout.sort.descending = descending.is_boolean() && descending.get<bool>();
        }
    }
    return layout;
}

void store_column_layout(Config& config, const ColumnLayout& layout) {
    Json stored = Json::object();
    Json order = Json::array();
    for (int column : layout.order)
        order.push_back(table_column_info(column).id);
    stored["order"] = order;
    Json hidden = Json::array();
    Json widths = Json::object();
    for (int c = 0; c < kTableColumnCount; ++c) {
        const auto i = static_cast<size_t>(c);
        // The size checks allow a layout whose vectors are shorter than the column count; columns
        // past their end are stored as visible and automatic.
        if (i < layout.hidden.size() && layout.hidden[i])
            hidden.push_back(kColumns[c].id);
        if (i < layout.widths.size() && layout.widths[i] > 0)
            widths[kColumns[c].id] = layout.widths[i];
    }
    stored["hidden"] = hidden;
    stored["widths"] = widths;
    // With no sort active the key is left out, and loading then keeps the default column of -1.
    if (layout.sort.active())
        stored["sort"] = {{"column", table_column_info(layout.sort.column).id},
                          {"descending", layout.sort.descending}};
    config.set({"ui", "table_columns"}, stored);
}

namespace {

// Shares `room` among columns going from `low` to `high` widths, in proportion to each
// one's span: all at `high` when the room covers them, all at `low` when it covers no more.
void share_room(long long room, const std::vector<int>& low, const std::vector<int>& high,
                std::vector<int>& widths, const std::vector<bool>& fixed) {
    // Fixed columns count in neither sum, so `room` must already have their widths taken off. The
    // sums are 64-bit, which also makes the multiplication below 64-bit. Its division rounds down,
    // so the shared widths may fall a few pixels short of the room but do not exceed it.
    long long low_sum = 0, high_sum = 0;
    for (size_t i = 0; i < widths.size(); ++i)
        if (!fixed[i]) {
            low_sum += low[i];
            high_sum += high[i];
        }
    const long long span = high_sum - low_sum;
    for (size_t i = 0; i < widths.size(); ++i) {
        if (fixed[i])
            continue;
        if (room >= high_sum)
            widths[i] = high[i];
        else if (room <= low_sum || span <= 0)
            widths[i] = low[i];
        else
            widths[i] = low[i] + static_cast<int>((room - low_sum) * (high[i] - low[i]) / span);
    }
}

}  // namespace

// For example, 1000 pixels with a floor of 300 leave 700. Columns with least and natural widths of
// 100 to 300 and 300 to 500 need 800 naturally, so they shrink: 300 of the 400 pixels of span are
// available, which gives 250 and 450, together 700.
std::vector<int> fit_column_widths(int available, const std::vector<ColumnNeed>& needs,
                                   int name_floor) {
    const size_t count = needs.size();
    std::vector<int> widths(count), least(count), natural(count), reference(count);
    std::vector<bool> fixed(count);
    // May go negative in a narrow window or after wide user columns; share_room then gives the
    // least widths.
    long long room = static_cast<long long>(available) - name_floor;
    long long natural_sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const ColumnNeed& need = needs[i];
        fixed[i] = need.user > 0;
        if (fixed[i]) {
            widths[i] = need.user;
            room -= need.user;
            continue;
        }
        natural[i] = need.natural;
        // Capped at the natural width, as the reference is raised to it below, so that low never
        // exceeds high in share_room whatever the caller passes.
        least[i] = need.least > 0 ? std::min(need.least, need.natural) : need.natural;
        reference[i] = std::max(need.reference, need.natural);
        natural_sum += need.natural;
    }
    if (room >= natural_sum)
        share_room(room, natural, reference, widths, fixed);
    else
        share_room(room, least, natural, widths, fixed);
    return widths;
}

}  // namespace talvoro
