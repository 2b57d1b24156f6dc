/*
 * Counts a torrent's pieces by state and squeezes them into a given number of columns for
 * painting, both from a piece map in which '2' marks a piece we have, '1' one being downloaded and
 * any other character a missing one.
 */
#include "client/details/pieces_summary.h"

#include <algorithm>

namespace talvoro {

PiecesSummary summarize_pieces(PieceMap map) {
    PiecesSummary out;
    out.num_pieces = static_cast<int>(map.states.size());
    for (char state : map.states) {
        if (state == '2')
            ++out.have;
        else if (state == '1')
            ++out.downloading;
        else
            ++out.missing;
    }
    // Without availability numbers the minimum and the mean both keep their -1.
    if (!map.availability.empty()) {
        long long sum = 0;
        out.min_availability = map.availability.front();
        for (int copies : map.availability) {
            out.min_availability = std::min(out.min_availability, copies);
            sum += copies;
        }
        out.mean_availability = static_cast<double>(sum) / map.availability.size();
    }
    // Moved last, since the counting above still reads the map.
    out.map = std::move(map);
    return out;
}

std::vector<StripCell> strip_cells(const PieceMap& map, int columns) {
    std::vector<StripCell> cells;
    const long long pieces = static_cast<long long>(map.states.size());
    if (columns <= 0 || pieces == 0)
        return cells;
    cells.resize(static_cast<size_t>(columns));
    for (long long c = 0; c < columns; ++c) {
        long long first = c * pieces / columns;
        // Each column covers at least one piece, so the division below never meets zero. Ten
        // pieces in 4 columns give 0-2, 2-5, 5-7 and 7-10, end excluded; two pieces in 4 columns
        // give piece 0 twice, then piece 1 twice.
        long long end = std::max(first + 1, (c + 1) * pieces / columns);
        end = std::min(end, pieces);
        int have = 0;
        StripCell& cell = cells[static_cast<size_t>(c)];
        for (long long i = first; i < end; ++i) {
            const char state = map.states[static_cast<size_t>(i)];
            have += state == '2';
            cell.downloading = cell.downloading || state == '1';
        }
        cell.have = static_cast<double>(have) / static_cast<double>(end - first);
    }
    return cells;
}

}  // namespace talvoro
