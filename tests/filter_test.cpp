#include "filter.hpp"
#include "memory_io.hpp"
#include "same_bytes.hpp"
#include "sample.hpp"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;
using zakrilb::filter_state;
using zakrilb::run_end;
using zakrilb::skip_count;
using zakrilb::stop_count;
using zakrilb::test_io::by_step;
using zakrilb::test_io::full_sink;
using zakrilb::test_io::memory_source;
using zakrilb::test_io::outcome;
using zakrilb::test_io::same_bytes;
using zakrilb::test_io::string_sink;

namespace {

// Bytes of the slice whose count is at most the stop count.
constexpr std::size_t before_stop = stop_count - skip_count;

// The skipped bytes: full of line breaks and underscores that must leave no trace.
const std::string& noisy_prefix() {
    static const std::string prefix = [] {
        std::string p;
        while (p.size() < skip_count)
            p += "01001001_skipped_text\r\nno underscore\n\r\n_";
        p.resize(skip_count);
        return p;
    }();
    return prefix;
}

// Calls check(in, kind) with the input served both ways the program meets: as a file and as a
// pipe.
template <class Check>
void for_file_and_pipe(const std::string& input, Check check) {
    memory_source file(input, memory_source::file);
    check(file, "file");
    memory_source pipe(input, memory_source::pipe);
    check(pipe, "pipe");
}

outcome by_run(filter_state s, zakrilb::byte_source& in) {
    string_sink out;
    const run_end end = zakrilb::run(s, in, &out);
    EXPECT_TRUE(end == run_end::stopped || end == run_end::input_end);
    return {out.taken, end == run_end::stopped, s};
}

// `first`, then `rest` `count - 1` times: many equal lines, or what they become.
std::string lines(const std::string& first, const std::string& rest, int count) {
    std::string text = first;
    for (int line = 1; line < count; ++line)
        text += rest;
    return text;
}

struct slice_case {
    std::string name;
    std::string slice; // the bytes after the skipped ones
    std::string expected;
    bool stops;
};

std::vector<slice_case> make_slice_cases() {
    const std::string fill(before_stop, 'y');
    // A line that fills the slice up to the stop count, so that the next line starts past it.
    const std::string first_line = "x_" + fill.substr(4) + "\r\n";
    const std::string first_line_out = "x\r\n_" + fill.substr(4) + "\r\n";
    // Every byte value but CR and LF within a line, then line ends and underscores at every place
    // in a window of 32 bytes, which the filter scans at once.
    std::string all_bytes;
    for (int c = 0; c < 256; ++c)
        if (c != '\r' && c != '\n') all_bytes += static_cast<char>(c);
    std::string ragged = "a_" + all_bytes + all_bytes;
    std::string ragged_out = "a\r\n_" + all_bytes + all_bytes;
    for (std::size_t length = 0; length < 40; ++length) {
        ragged += length % 2 ? '\r' : '\n';
        ragged += std::to_string(length) + "_" + std::string(length, '.');
        ragged_out += "\r\n";
        ragged_out += std::to_string(length) + "\r\n_" + std::string(length, '.');
    }
    // Lines of many lengths, with and without '_', so that line breaks and underscores fall at
    // every place of the 64-byte chunks that the filter may take at once; and among the plain CR LF
    // line ends, every other kind of run.
    const char* const line_ends[] = {"\r\n", "\r\n", "\r\n", "\r\n",     "\r\n",
                                     "\n",   "\r",   "\n\r", "\r\n\r\n", "\r\r\n"};
    std::string shapes;
    std::string shapes_out;
    for (int line = 0; line < 1000; ++line) {
        const std::string head(line % 7, 'a');
        const std::string tail(line % 61, 'b');
        const bool split = line % 3 != 0;
        if (line > 0) shapes_out += "\r\n";
        shapes += head + (split ? "_" + tail + "_c" : tail);
        shapes_out += head + (split ? "\r\n_" + tail + "_c" : tail);
        shapes += line_ends[line % std::size(line_ends)];
    }
    // Lines so short that the output is two and a half times the input, for blocks on end.
    const std::string short_lines = lines("_\n", "_\n", 100000);
    const std::string short_lines_out = lines("\r\n_", "\r\n\r\n_", 100000);
    // The same ended by CR LF, which the filter may take 64 bytes at a time: 21 lines a chunk.
    const std::string short_crlf_lines = lines("_\r\n", "_\r\n", 100000);
    // Runs of line breaks folded on end: the output is half the input, for blocks on end.
    const std::string folded_lines = lines("ab\r\n\r\n\r\n", "ab\r\n\r\n\r\n", 40000);
    const std::string folded_lines_out = lines("ab", "\r\nab", 40000);
    return {
        {"CopiesLongLinesByteForByte", ragged, ragged_out, false},
        {"OutputOutgrowsItsInput", short_lines, short_lines_out, false},
        {"OutputOutgrowsItsInputInChunks", short_crlf_lines, short_lines_out, false},
        {"OutputShrinksBelowItsInput", folded_lines, folded_lines_out, false},
        {"LinesOfManyShapes", shapes, shapes_out, false},
        {"LinesOfTheUsualShape",
         "01001001_In the beginning\r\n\r\n01001002_And_the earth\n_was\r\rChapter 2",
         "01001001\r\n_In the beginning\r\n01001002\r\n_And_the earth\r\n\r\n_was\r\nChapter 2",
         false},
        {"FoldsAnyRunOfLineBreaks", "a\r\r\n\n\rb", "a\r\nb", false},
        {"SplitsAtFirstUnderscoreAndDropsTrailingBreak", "a_b\r\nc_d", "a\r\n_b\r\nc\r\n_d", false},
        {"SplitsOnlyAtFirstUnderscore", "a_b_c", "a\r\n_b_c", false},
        {"UnderscoreAtLineStartMakesEmptyLine", "a\r\n_b", "a\r\n\r\n_b", false},
        {"SliceStartingWithUnderscore", "_x", "\r\n_x", false},
        {"SliceStartingWithBreakThenText", "\r\nx", "\r\nx", false},
        {"SliceOfBreaksOnly", "\n\r\n", "", false},
        {"PendingBreaksAtEndAreDropped", "a_b\r\n\r\n", "a\r\n_b", false},
        {"LoneCrAndLoneLfAreBreaks", "a\rb\nc", "a\r\nb\r\nc", false},
        {"OddBytesPassUnchanged", "\0\x1a\xff\x80_\0\x1a\xff"s, "\0\x1a\xff\x80\r\n_\0\x1a\xff"s,
         false},
        {"EmptySlice", "", "", false},
        {"StopsAtLineStartPastStopCount", first_line + "zz_more\r\n", first_line_out, true},
        {"LineStartingAtStopCountIsCutAtItsNextByte", first_line.substr(1) + "zz_more",
         first_line_out.substr(1) + "z", true},
        {"StopsAtUnderscoreThatStartsLine", first_line + "_more", first_line_out + "\r\n", true},
        {"StopsAtFirstUnderscorePastStopCount", fill + "_b", fill + "\r\n", true},
        {"LongLineAcrossStopCountIsWrittenWhole", "x_" + fill + fill + "\r\nnext_",
         "x\r\n_" + fill + fill + "\r\n", true},
        // Past the stop count nothing is taken 64 bytes at a time, which would pass the next line
        // start.
        {"ManyLinesAfterALongLineAcrossStopCount",
         "x_" + fill + fill + "\r\nnext_" + lines("01001001_text\r\n", "01001001_text\r\n", 40),
         "x\r\n_" + fill + fill + "\r\n", true},
        {"LineWithoutUnderscoreIsCutAtStopCount", fill + "yyyy\r\nnext", fill, true},
        {"ExhaustedExactlyAtStopCount", fill, fill, false},
    };
}

// Made once, and named by their place among them: each test process makes megabytes of them, and
// GoogleTest copies a row's value wherever it registers a test.
const std::vector<slice_case>& slice_cases() {
    static const std::vector<slice_case> cases = make_slice_cases();
    return cases;
}

class Slice : public testing::TestWithParam<std::size_t> {};

TEST_P(Slice, WritesExactBytes) {
    const slice_case& c = slice_cases()[GetParam()];
    const std::string input = noisy_prefix() + c.slice;

    const outcome stepped = by_step(filter_state{}, input);
    EXPECT_PRED_FORMAT2(same_bytes, stepped.output, c.expected);
    EXPECT_EQ(stepped.stopped, c.stops);

    for_file_and_pipe(input, [&](zakrilb::byte_source& in, const char* kind) {
        const outcome ran = by_run(filter_state{}, in);
        EXPECT_PRED_FORMAT2(same_bytes, ran.output, c.expected) << kind;
        EXPECT_EQ(ran.stopped, c.stops) << kind;
    });
}

INSTANTIATE_TEST_SUITE_P(Filter, Slice, testing::Range<std::size_t>(0, slice_cases().size()),
                         [](const auto& info) { return slice_cases()[info.param].name; });

// The sample, which the run tests hold the program to, models the slice with counts of its own:
// they must be the program's. Told here by name, where the runs would show outputs that differ.
TEST(Filter, SampleCutsTheProgramsSlice) {
    EXPECT_EQ(sample::skip_count, std::uint64_t{skip_count});
    EXPECT_EQ(sample::stop_count, std::uint64_t{stop_count});
}

TEST(Filter, InputNoLongerThanSkipCountWritesNothing) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{skip_count}}) {
        const std::string input = noisy_prefix().substr(0, size);
        EXPECT_EQ(by_step(filter_state{}, input).output, "") << size;

        for_file_and_pipe(input, [&](zakrilb::byte_source& in, const char* kind) {
            filter_state s;
            string_sink out;
            EXPECT_EQ(zakrilb::run(s, in, &out), run_end::input_end) << kind;
            EXPECT_EQ(out.taken, "") << kind;
            EXPECT_EQ(s.k, static_cast<std::int32_t>(size)) << kind << ": every byte is counted";
        });
    }
}

TEST(Filter, CountSaturatesInsteadOfWrapping) {
    constexpr auto top = std::numeric_limits<std::int32_t>::max();
    // Deep in a line that met its underscore long before the stop count.
    filter_state near_top;
    near_top.k = top - 3;
    near_top.undflag = 7;
    const std::string input = "abcdefg\r\nh_";

    const outcome stepped = by_step(near_top, input);
    EXPECT_TRUE(stepped.stopped);
    EXPECT_EQ(stepped.output, "abcdefg\r\n");
    EXPECT_EQ(stepped.end.k, top);

    filter_state ran = near_top;
    memory_source in(input, memory_source::file);
    string_sink run_out;
    EXPECT_EQ(zakrilb::run(ran, in, &run_out), run_end::stopped);
    EXPECT_EQ(run_out.taken, "abcdefg\r\n");
    EXPECT_EQ(ran.k, top);
    EXPECT_EQ(ran.m, 'h');
}

TEST(Filter, OnlyCrAndLfAreLineBreaks) {
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(zakrilb::crlf(static_cast<char>(c)), c == 10 || c == 13 ? 1 : 0) << c;
}

TEST(Filter, RunLeavesStateAsStepsWould) {
    const std::string input = noisy_prefix() + "a_b\r\nc";
    const filter_state stepped = by_step(filter_state{}, input).end;
    filter_state ran;
    memory_source in(input, memory_source::file);
    zakrilb::run(ran, in, nullptr);
    EXPECT_EQ(ran.k, stepped.k);
    EXPECT_EQ(ran.m, 'c');
    EXPECT_EQ(ran.crlflag, stepped.crlflag);
    EXPECT_EQ(ran.undflag, stepped.undflag);
    EXPECT_EQ(ran.undflag, 0);
}

// The input ends, or the run stops, a few bytes after the stop count, within the line that runs
// across it or just after it: every length of the line's last part around the 32-byte windows and
// 64-byte chunks, and every kind of end. The bytes in memory after the input must not count.
TEST(Filter, LastBytesOfALineAcrossTheStopCount) {
    const std::string head = "x_" + std::string(before_stop, 'y');
    const std::string head_out = "x\r\n_" + std::string(before_stop, 'y');
    const struct {
        const char* input;
        const char* output;
        bool stops;
    } ends[] = {{"", "", false},       {"\r\n", "", false},     {"\r", "", false},
                {"\n\r\n", "", false}, {"\r\nq", "\r\n", true}, {"\nq_", "\r\n", true}};
    for (std::size_t length = 0; length <= 70; ++length)
        for (const auto& end : ends) {
            const std::string input = noisy_prefix() + head + std::string(length, 'z') + end.input;
            const std::string expected = head_out + std::string(length, 'z') + end.output;
            for_file_and_pipe(input, [&](zakrilb::byte_source& in, const char* kind) {
                const outcome ran = by_run(filter_state{}, in);
                EXPECT_PRED_FORMAT2(same_bytes, ran.output, expected)
                    << kind << ", " << length << " bytes before the end";
                EXPECT_EQ(ran.stopped, end.stops) << kind << ", " << length;
            });
        }
}

std::string verse_lines(std::size_t size) {
    std::string text;
    while (text.size() < size)
        text += "01001001_text\r\n";
    return text;
}

// From a file, the filter may take the slice 64 bytes at a time from its first byte on: runs of
// line breaks of every kind, beginning at every place around the end of the second such chunk,
// after text or after a CR LF.
TEST(Filter, RunsOfLineBreaksAcrossTheEdgeOfAChunk) {
    const char* const runs[] = {"\r\n", "\r", "\n", "\n\r", "\r\n\r\n", "\r\r\n", "\n\n"};
    for (const char* line_end : runs)
        for (std::size_t at = 120; at <= 130; ++at) {
            std::string slice;
            while (slice.size() + 10 <= at)
                slice += "01001_ab\r\n";
            slice.resize(at, 'y');
            slice += line_end + std::string("next line_") + verse_lines(200);
            const std::string input = noisy_prefix() + slice;
            const outcome stepped = by_step(filter_state{}, input);
            for_file_and_pipe(input, [&](zakrilb::byte_source& in, const char* kind) {
                const outcome ran = by_run(filter_state{}, in);
                EXPECT_PRED_FORMAT2(same_bytes, ran.output, stepped.output) << kind << " at " << at;
                EXPECT_EQ(ran.end.crlflag, stepped.end.crlflag) << kind << " at " << at;
                EXPECT_EQ(ran.end.undflag, stepped.end.undflag) << kind << " at " << at;
            });
        }
}

// Nothing is taken from the input past the first byte after the stop count where that byte ends
// the run, from a file or a pipe: the rest of a large input is never read.
TEST(Filter, ReadsNoFurtherThanTheByteThatStops) {
    struct counted_source : zakrilb::byte_source {
        memory_source& in;
        std::int64_t taken = 0;
        explicit counted_source(memory_source& source) : in(source) {}
        std::int64_t read(char* into, std::int64_t size) override {
            const std::int64_t got = in.read(into, size);
            taken += std::max<std::int64_t>(got, 0);
            return got;
        }
        std::int64_t skip(std::int64_t bytes) override {
            const std::int64_t passed = in.skip(bytes);
            taken += std::max<std::int64_t>(passed, 0);
            return passed;
        }
    };
    // The byte after the stop count begins a line.
    const std::string input = std::string(stop_count - 1, 'a') + "\n" + std::string(1 << 20, '0');
    for_file_and_pipe(input, [&](zakrilb::byte_source& source, const char* kind) {
        counted_source in(static_cast<memory_source&>(source));
        EXPECT_TRUE(by_run(filter_state{}, in).stopped) << kind;
        EXPECT_EQ(in.taken, stop_count + 1) << kind;
    });
}

// A failed read is never the end of the input, wherever it comes: among the skipped bytes (a pipe
// reads them), in the slice, or where a file cannot even seek. It ends the run at once, so that
// nothing is written after it, where a failed write could hide it.
TEST(Filter, ReadErrorIsNotEndOfInput) {
    const std::string input = noisy_prefix() + verse_lines(300000);
    const std::string full_output = by_step(filter_state{}, input).output;

    struct watched_source : zakrilb::byte_source {
        memory_source in;
        bool failed = false;
        explicit watched_source(memory_source source) : in(std::move(source)) {}
        std::int64_t read(char* into, std::int64_t size) override {
            const std::int64_t got = in.read(into, size);
            failed = failed || got < 0;
            return got;
        }
        std::int64_t skip(std::int64_t bytes) override { return in.skip(bytes); }
    };
    struct watching_sink : string_sink {
        const watched_source& source;
        int writes_after_failure = 0;
        explicit watching_sink(const watched_source& watched) : source(watched) {}
        bool write(const char* bytes, std::int64_t size) override {
            writes_after_failure += source.failed;
            return string_sink::write(bytes, size);
        }
    };
    for (const std::size_t fail_at : {std::size_t{1000}, std::size_t{skip_count + 150001}}) {
        for (const auto kind : {memory_source::file, memory_source::pipe}) {
            watched_source in(memory_source(input, kind, fail_at));
            watching_sink out(in);
            filter_state s;
            EXPECT_EQ(zakrilb::run(s, in, &out), run_end::read_error) << fail_at << " " << kind;
            EXPECT_EQ(out.writes_after_failure, 0) << fail_at << " " << kind;
            // Only the output of what was read before the error is written.
            EXPECT_EQ(full_output.compare(0, out.taken.size(), out.taken), 0) << fail_at;
            if (fail_at > skip_count) {
                EXPECT_GT(out.taken.size(), 100000u) << kind;
            }
        }
    }

    struct unseekable_file : zakrilb::byte_source {
        std::int64_t read(char*, std::int64_t) override { return 0; }
        std::int64_t skip(std::int64_t) override { return -1; }
    } broken;
    filter_state s;
    EXPECT_EQ(zakrilb::run(s, broken, nullptr), run_end::read_error);
}

// Nothing is offered to the output after a failed write, whether the output had caught up with the
// input (short lines), a whole unit was being written with more left over (long lines), or the run
// stops in the block where the write failed; and what was written before is the output's start.
TEST(Filter, NothingIsWrittenAfterAFailedWrite) {
    const std::string long_line = "01001001_the earth was without form, and void\r\n";
    const std::string slices[] = {
        verse_lines(400000), lines("_\n", "_\n", 50000), lines(long_line, long_line, 9000),
        // Past the stop count, and stopped there.
        lines("_\n", "_\n", before_stop / 2 + 5000),
        lines(long_line, long_line, before_stop / long_line.size() + 100)};
    for (const std::string& slice : slices) {
        const std::string input = noisy_prefix() + slice;
        const std::string full_output = by_step(filter_state{}, input).output;
        for (const std::size_t room : {std::size_t{1000}, full_output.size() - 30000,
                                       full_output.size() - 5000, full_output.size() - 1}) {
            full_sink sink(room);
            memory_source in(input, memory_source::file);
            filter_state s;
            EXPECT_EQ(zakrilb::run(s, in, &sink), run_end::write_error) << room;
            EXPECT_PRED_FORMAT2(same_bytes, sink.taken, full_output.substr(0, room));
            EXPECT_EQ(sink.offers_after_failure, 0) << room;
        }
    }
}

// A failed write ends the run at once: a line that never ends past its '_', which nothing can stop
// (as from a device), is read no further.
TEST(Filter, FailedWriteEndsTheRun) {
    struct endless_line : zakrilb::byte_source {
        std::int64_t served = 0;
        std::int64_t read(char* into, std::int64_t size) override {
            // Bounded, so that a run that reads on still ends, and fails the test.
            if (served >= std::int64_t{1} << 28) return 0;
            for (std::int64_t i = 0; i < size; ++i)
                into[i] = served + i == skip_count ? '_' : 'a';
            served += size;
            return size;
        }
    };
    endless_line in;
    full_sink sink(1000);
    filter_state s;
    EXPECT_EQ(zakrilb::run(s, in, &sink), run_end::write_error);
    EXPECT_LT(in.served, skip_count + 4 * zakrilb::run_write_unit);
}

// Every write but the last ends where a whole number of units of output does, where lines are
// long enough that the output cannot catch up with the input (lines of verse grow by 2 bytes).
// Where very short lines came first, the output written to make room ends anywhere, and the writes
// find the units' ends again once the lines are long.
TEST(Filter, WritesWholeUnitsOfOutput) {
    struct recording_sink : string_sink {
        std::vector<std::size_t> ends;
        bool write(const char* bytes, std::int64_t size) override {
            string_sink::write(bytes, size);
            ends.push_back(taken.size());
            return true;
        }
    };
    std::string verses;
    std::string folded_lines;
    while (verses.size() < 400000) {
        verses += "01001001_the earth was without form, and void\r\n";
        folded_lines += "01001001_text\r\n\r\n\r\n\r\n";
    }
    const std::string short_lines = lines("_\n", "_\n", 30000);
    // Output of the short lines, and a unit for the writes to find their way back.
    const std::size_t short_lines_written = 2 * zakrilb::run_write_unit + 5 * 30000;
    const std::pair<std::string, std::size_t> slices[] = {
        {verses, 0}, {folded_lines, 0}, {short_lines + verses, short_lines_written}};
    for (const auto& [slice, aligned_from_binding] : slices) {
        // A copy: a lambda may not capture a structured binding before C++20.
        const std::size_t aligned_from = aligned_from_binding;
        const std::string input = noisy_prefix() + slice;
        const std::string expected = by_step(filter_state{}, input).output;
        for_file_and_pipe(input, [&](zakrilb::byte_source& in, const char* kind) {
            recording_sink sink;
            filter_state s;
            EXPECT_EQ(zakrilb::run(s, in, &sink), run_end::input_end);
            EXPECT_PRED_FORMAT2(same_bytes, sink.taken, expected) << kind;
            ASSERT_GT(sink.ends.size(), 2u) << kind;
            sink.ends.pop_back();
            for (const std::size_t end : sink.ends)
                if (end >= aligned_from) {
                    EXPECT_EQ(end % zakrilb::run_write_unit, 0u) << kind << " " << end;
                }
        });
    }
}

TEST(Filter, DiscardedOutputStillReadsToTheStop) {
    memory_source in(noisy_prefix() + std::string(before_stop + 10, 'a'), memory_source::pipe);
    filter_state s;
    EXPECT_EQ(zakrilb::run(s, in, nullptr), run_end::stopped);
    EXPECT_EQ(s.k, stop_count + 1);
}

} // namespace
