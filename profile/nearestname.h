#pragma once
// The known name nearest to a mistyped one: what a mistyped option (--typ: --type) and an
// unknown key of the settings file (METRIC=: METRICS=) are told they may have meant. Pure
// functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Edits (a character inserted, removed or replaced) that turn `a` into `b`.
std::size_t EditDistance(std::string_view a, std::string_view b);

// The name of `known` fewest edits away from `name`, when that is at most `maxDistance`; the
// first such name on a tie; "" when none is that near.
std::string NearestName(std::string_view name, const std::vector<std::string_view>& known,
                        std::size_t maxDistance);
