// A realistic main input for demonstrations, tests and benchmarks, and the exact output that
// zakrilb makes of it. The bytes depend only on the size asked for, on every platform, and a
// larger sample begins with the same bytes as a smaller one.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace sample {

// The slice's counts, written here again rather than taken from the program: the sample is a model
// of the program, not a copy of it. The filter's tests hold the two to the same numbers.
constexpr std::uint64_t skip_count = 1086666;
constexpr std::uint64_t stop_count = 2173332;

// The smallest sample whose slice reaches its stop point.
constexpr std::uint64_t min_size = stop_count + 1;

// Writes `size` bytes (at least min_size) of lines "<id>_<text>" with CR LF ends, a few blank
// lines, lines without '_', other line ends and odd bytes, laid out so that the slice begins and
// ends at a line start. Returns the bytes zakrilb writes for it, built line by line.
std::string write_input(std::ostream& out, std::uint64_t size);

// A companion list: the verse ids, one a line.
void write_list(std::ostream& out);

} // namespace sample
