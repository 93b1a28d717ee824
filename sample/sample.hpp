// A realistic main input for demonstrations, tests and benchmarks, and the exact output that
// zakrilb makes of it. The bytes depend only on the size asked for, on every platform, and a
// larger sample begins with the same bytes as a smaller one.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace sample {

// The smallest sample whose slice reaches its stop point.
constexpr std::uint64_t min_size = 2173332 + 1;

// Writes `size` bytes (at least min_size) of lines "<id>_<text>" with CR LF ends, a few blank
// lines, lines without '_', other line ends and odd bytes, laid out so that the slice begins and
// ends at a line start. Returns the bytes zakrilb writes for it, built line by line.
std::string write_input(std::ostream& out, std::uint64_t size);

// A companion list: the verse ids, one a line.
void write_list(std::ostream& out);

} // namespace sample
