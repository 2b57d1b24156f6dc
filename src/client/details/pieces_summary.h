#pragma once

#include <string>
#include <vector>

#include "engine/records.h"

namespace talvoro {

// A torrent's pieces counted for the Pieces tab.
struct PiecesSummary {
    int num_pieces = 0;
    int have = 0;
    int downloading = 0;
    int missing = 0;
    int min_availability = -1;  // -1: unknown (a seed, or no piece list)
    double mean_availability = -1.0;
    PieceMap map;
};

PiecesSummary summarize_pieces(PieceMap map);

// One column of the painted strip: the share of its pieces we have and whether one of
// them is being downloaded. With fewer pieces than columns a piece spans several columns.
struct StripCell {
    double have = 0.0;
    bool downloading = false;
};
std::vector<StripCell> strip_cells(const PieceMap& map, int columns);

}  // namespace talvoro
