#pragma once
// Which of two version texts is newer. Texts come from manifests, devices and the registry, so
// both predicates answer for any text: semantic versions are ordered (build metadata included,
// as the last tie-break), and texts that are not versions fall back to a fixed answer.

#include <string_view>

namespace korvane::releases {

// a orders strictly after b; when either is not a version: the texts differ.
bool is_newer(std::string_view a, std::string_view b);

// a orders after or equal to b; when either is not a version: false.
bool is_at_least(std::string_view a, std::string_view b);

}  // namespace korvane::releases
