/*
 * Declares the rows of interface text, each pairing a key with its English and Russian wording.
 */
#pragma once

#include <vector>

namespace talvoro {

struct TranslationRow {
    const char* key;
    const char* en;
    const char* ru;
};

const std::vector<TranslationRow>& translation_rows();

}  // namespace talvoro
