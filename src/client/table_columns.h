#pragma once

#include <string>
#include <vector>

#include "client/torrent_table_logic.h"

namespace talvoro {

class Config;

// The active table's columns in their default order.
enum class TableColumn { name, size, progress, down, up, peers, eta, uploaded, state };
inline constexpr int kTableColumnCount = 9;

struct TableColumnInfo {
    const char* id;          // its name in ui.table_columns
    const char* header_key;  // translation key of the header
    int reference_width;     // the width it gets when the window has room; 0 for the name
};
const TableColumnInfo& table_column_info(int column);
// The column of an id, or -1.
int table_column_of(const std::string& id);

// The order of the rows follows a header click: the first sorts by that column, the
// second reverses, the third returns to the default rank order.
struct ColumnSort {
    int column = -1;  // -1: the default order
    bool descending = false;

    void click(int clicked_column);
    bool active() const { return column >= 0; }
    bool operator==(const ColumnSort&) const = default;
};

// The shown order of `rows` as indices into it. Rows equal in the sorted column keep their
// default order, so a sort by state still lists each state by rank and name.
std::vector<int> display_order(const std::vector<RowData>& rows, const ColumnSort& sort);
// Whether `order` (shown row -> row) is still display_order after only the rows `changed`
// were rewritten; `shown_of` is its inverse.
bool display_order_holds(const std::vector<RowData>& rows, const std::vector<int>& order,
                         const std::vector<int>& shown_of, const ColumnSort& sort,
                         const std::vector<size_t>& changed);

// The user's choice of columns, kept in ui.table_columns.
struct ColumnLayout {
    std::vector<int> order;    // column at each visual position; every column once
    std::vector<bool> hidden;  // per column; the name column is never hidden
    std::vector<int> widths;   // per column: a width the user dragged, 0 sized automatically
    ColumnSort sort;
    bool operator==(const ColumnLayout&) const = default;
};
ColumnLayout default_column_layout();
// Reads ui.table_columns; a missing or damaged part keeps its default.
ColumnLayout load_column_layout(const Config& config);
// Writes ui.table_columns; the caller saves the file.
void store_column_layout(Config& config, const ColumnLayout& layout);

// What one shown column other than the name needs.
struct ColumnNeed {
    int natural = 0;    // its header and its widest content
    int reference = 0;  // the width it takes when there is room
    int user = 0;       // a width the user chose, kept as it is; 0: none
    int least = 0;      // the narrowest it gets, its texts cut, to keep the name's floor;
                        // 0: its natural width
};

// Widths for `needs` that leave the name column at least `name_floor` of `available`
// pixels: at their reference widths when they fit, else shrunk towards their natural
// widths, and then towards their least widths, each time in proportion to what each can
// give. Columns never go below their least width, and user widths are kept, so a very
// narrow window may still need a scroll bar.
std::vector<int> fit_column_widths(int available, const std::vector<ColumnNeed>& needs,
                                   int name_floor);

}  // namespace talvoro
