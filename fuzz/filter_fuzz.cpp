// Differential fuzzer: the fast run must write, stop and end exactly as the per-byte step does; and
// where a read or a write fails, at a place the fuzzer chooses, the run must end with the failure
// and offer nothing to the output after it.
//
// Input: four bytes for the starting count, one for the starting flags, two for the sizes of the
// pieces in which the pipe-like source hands its bytes over, one for what fails (nothing, a read or
// a write) and how many times the bytes are repeated, two for where, then the bytes themselves.
// Repeated, a few hundred bytes make output enough for the several writes of a run. The starting
// count ranges from a little before the skip count to past the stop count, so that short inputs
// reach the skip, the stop and lines that run across it.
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
using zakrilb::test_io::full_sink;
using zakrilb::test_io::memory_source;
using zakrilb::test_io::outcome;
using zakrilb::test_io::string_sink;

void expect(bool rule) {
    if (!rule) std::abort();
}

outcome by_run(filter_state s, memory_source& in) {
    string_sink out;
    const run_end end = zakrilb::run(s, in, &out);
    expect(end == run_end::stopped || end == run_end::input_end);
    return {out.taken, end == run_end::stopped, s};
}

void expect_same(const outcome& fast, const outcome& reference) {
    expect(fast.output == reference.output && fast.stopped == reference.stopped &&
           fast.end.k == reference.end.k && fast.end.crlflag == reference.end.crlflag &&
           fast.end.undflag == reference.end.undflag);
    // A byte passed over by a seek is never read, so it cannot be the last byte at hand.
    expect(fast.end.k <= zakrilb::skip_count || fast.end.m == reference.end.m);
}

// A source whose reads fail from `fail_at` on, and a sink that counts what it is offered after
// that.
struct failing_source : zakrilb::byte_source {
    memory_source in;
    bool failed = false;
    explicit failing_source(memory_source source) : in(std::move(source)) {}
    std::int64_t read(char* into, std::int64_t size) override {
        const std::int64_t got = in.read(into, size);
        failed = failed || got < 0;
        return got;
    }
    std::int64_t skip(std::int64_t bytes) override { return in.skip(bytes); }
};
struct watching_sink : string_sink {
    const failing_source& source;
    int offers_after_failure = 0;
    explicit watching_sink(const failing_source& watched) : source(watched) {}
    bool write(const char* bytes, std::int64_t size) override {
        offers_after_failure += source.failed;
        return string_sink::write(bytes, size);
    }
};

// The bytes from `fail_at` on cannot be read: the run stops as the step does where the stop comes
// before them; else it ends with the read error, having written part of what the step writes for
// the bytes before them and nothing after the failure. A file passes over the skipped bytes
// unread, failed or not.
void check_read_failure(const filter_state& start, const std::string& bytes, std::size_t fail_at,
                        memory_source::kind kind, const std::size_t (&pieces)[2]) {
    const outcome readable = by_step(start, bytes.substr(0, fail_at));
    failing_source in(memory_source(bytes, kind, fail_at, {pieces[0], pieces[1]}));
    watching_sink out(in);
    filter_state s = start;
    const run_end end = zakrilb::run(s, in, &out);
    expect(out.offers_after_failure == 0);
    if (readable.stopped) {
        expect(end == run_end::stopped && out.taken == readable.output);
        return;
    }
    const bool all_skipped =
        kind == memory_source::file &&
        zakrilb::skip_count - std::int64_t{start.k} >= static_cast<std::int64_t>(bytes.size());
    expect(end == run_end::read_error || (all_skipped && end == run_end::input_end));
    expect(readable.output.compare(0, out.taken.size(), out.taken) == 0);
}

// The output takes `room` bytes and then fails: where the step writes more, the run ends with the
// write error, wrote exactly what fitted, and was offered nothing after the failure.
void check_write_failure(const filter_state& start, const std::string& bytes,
                         const outcome& reference, std::size_t room, memory_source::kind kind,
                         const std::size_t (&pieces)[2]) {
    memory_source in(bytes, kind, SIZE_MAX, {pieces[0], pieces[1]});
    full_sink out(room);
    filter_state s = start;
    const run_end end = zakrilb::run(s, in, &out);
    expect(out.offers_after_failure == 0);
    if (reference.output.size() <= room) {
        expect(end == (reference.stopped ? run_end::stopped : run_end::input_end));
        expect(out.taken == reference.output);
    } else {
        expect(end == run_end::write_error);
        expect(out.taken == reference.output.substr(0, room));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t header = 10;
    if (size < header) return 0;
    // Little-endian on every CPU, so that a seed starts at the same count everywhere.
    const std::uint32_t raw_count = data[0] | std::uint32_t{data[1]} << 8 |
                                    std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24;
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
    const std::size_t failure_point = data[8] | std::size_t{data[9]} << 8;
    const std::string once(reinterpret_cast<const char*>(data + header), size - header);
    std::string bytes;
    for (int copies = 1 << (data[7] / 3 % 10); copies > 0; --copies)
        bytes += once;

    const outcome reference = by_step(start, bytes);
    switch (data[7] % 3) {
    case 0: {
        memory_source file(bytes, memory_source::file);
        expect_same(by_run(start, file), reference);
        memory_source pipe(bytes, memory_source::pipe, SIZE_MAX, {pieces[0], pieces[1]});
        expect_same(by_run(start, pipe), reference);
        break;
    }
    case 1:
        if (bytes.empty()) break;
        for (const auto kind : {memory_source::file, memory_source::pipe})
            check_read_failure(start, bytes, failure_point % bytes.size(), kind, pieces);
        break;
    case 2:
        for (const auto kind : {memory_source::file, memory_source::pipe})
            check_write_failure(start, bytes, reference,
                                failure_point % (reference.output.size() + 1), kind, pieces);
        break;
    }
    return 0;
}
