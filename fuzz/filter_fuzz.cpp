// Differential fuzzer: the fast run must write, stop and end exactly as the per-byte step does.
//
// Input: four bytes for the starting count, one for the starting flags, two for the sizes of the
// pieces in which the pipe-like source hands its bytes over, then the bytes themselves. The
// starting count ranges from a little before the skip count to past the stop count, so that short
// inputs reach the skip, the stop and lines that run across it.
#include "filter.hpp"
#include "memory_io.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using zakrilb::filter_state;
using zakrilb::run_end;
using zakrilb::test_io::by_step;
using zakrilb::test_io::memory_source;
using zakrilb::test_io::outcome;
using zakrilb::test_io::string_sink;

outcome by_run(filter_state s, memory_source& in) {
    string_sink out;
    const run_end end = zakrilb::run(s, in, &out);
    if (end != run_end::stopped && end != run_end::input_end) std::abort();
    return {out.taken, end == run_end::stopped, s};
}

void expect_same(const outcome& fast, const outcome& reference) {
    if (fast.output != reference.output || fast.stopped != reference.stopped ||
        fast.end.k != reference.end.k || fast.end.crlflag != reference.end.crlflag ||
        fast.end.undflag != reference.end.undflag)
        std::abort();
    // A byte passed over by a seek is never read, so it cannot be the last byte at hand.
    if (fast.end.k > zakrilb::skip_count && fast.end.m != reference.end.m) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t header = 7;
    if (size < header) return 0;
    std::uint32_t raw_count;
    std::memcpy(&raw_count, data, 4);
    constexpr std::int64_t first = zakrilb::skip_count - 256;
    constexpr std::int64_t span = zakrilb::stop_count + 256 - first;

    filter_state start;
    start.k = static_cast<std::int32_t>(first + raw_count % span);
    // The flag states that the filter can be in: no line break pending, mid-line before or after
    // the first '_', or a line break pending (which clears the '_').
    switch (data[4] % 3) {
    case 1:
        start.undflag = 7;
        break;
    case 2:
        start.crlflag = 7;
        break;
    }
    // Up to 128 bytes, so that the filter's 64-byte chunks are reached through a pipe too.
    const std::size_t pieces[] = {data[5] % 128 + 1u, data[6] % 128 + 1u};
    const std::string bytes(reinterpret_cast<const char*>(data + header), size - header);

    const outcome reference = by_step(start, bytes);
    memory_source file(bytes, memory_source::file);
    expect_same(by_run(start, file), reference);
    memory_source pipe(bytes, memory_source::pipe, SIZE_MAX, {pieces[0], pieces[1]});
    expect_same(by_run(start, pipe), reference);
    return 0;
}
