#include "filter.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::string_literals;
using zakrilb::filter_state;
using zakrilb::run_end;
using zakrilb::skip_count;
using zakrilb::stop_count;
using zakrilb::verdict;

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

struct outcome {
    std::string output;
    bool stopped = false;
};

// The program's loop, byte by byte through the step.
outcome by_step(filter_state s, const std::string& input) {
    std::ostringstream out;
    for (char c : input) {
        s.m = c;
        if (zakrilb::step(s, out) == verdict::stop) return {out.str(), true};
    }
    return {out.str(), false};
}

// Serves its bytes like a pipe: it cannot seek.
class unseekable_source : public std::streambuf {
  public:
    explicit unseekable_source(std::string bytes) : bytes_(std::move(bytes)) {
        setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
    }

  private:
    std::string bytes_;
};

// Calls check(in, kind) with the input served both ways the program meets: as a file, which can
// seek, and as a pipe, which cannot.
template <class Check>
void for_seekable_and_unseekable(const std::string& input, Check check) {
    std::istringstream seekable(input);
    check(seekable, "seekable");
    unseekable_source source(input);
    std::istream unseekable(&source);
    check(unseekable, "unseekable");
}

outcome by_run(filter_state s, std::istream& in) {
    std::ostringstream out;
    const run_end end = zakrilb::run(s, in, &out);
    EXPECT_TRUE(end == run_end::stopped || end == run_end::input_end);
    return {out.str(), end == run_end::stopped};
}

struct slice_case {
    std::string name;
    std::string slice; // the bytes after the skipped ones
    std::string expected;
    bool stops;
};

std::vector<slice_case> slice_cases() {
    const std::string fill(before_stop, 'y');
    // A line that fills the slice up to the stop count, so that the next line starts past it.
    const std::string first_line = "x_" + fill.substr(4) + "\r\n";
    const std::string first_line_out = "x\r\n_" + fill.substr(4) + "\r\n";
    // Every byte value but CR and LF within a line, then line ends at every place in a group of
    // eight bytes.
    std::string all_bytes;
    for (int c = 0; c < 256; ++c)
        if (c != '\r' && c != '\n') all_bytes += static_cast<char>(c);
    std::string ragged = "a_" + all_bytes + all_bytes;
    std::string ragged_out = "a\r\n_" + all_bytes + all_bytes;
    for (std::size_t length = 0; length < 20; ++length) {
        ragged +=
            (length % 2 ? "\r" : "\n") + std::to_string(length) + "_" + std::string(length, '.');
        ragged_out += "\r\n" + std::to_string(length) + "\r\n_" + std::string(length, '.');
    }
    return {
        {"CopiesLongLinesByteForByte", ragged, ragged_out, false},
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
        {"LineWithoutUnderscoreIsCutAtStopCount", fill + "yyyy\r\nnext", fill, true},
        {"ExhaustedExactlyAtStopCount", fill, fill, false},
    };
}

void PrintTo(const slice_case& c, std::ostream* os) {
    *os << c.name;
}

class Slice : public testing::TestWithParam<slice_case> {};

TEST_P(Slice, WritesExactBytes) {
    const slice_case& c = GetParam();
    const std::string input = noisy_prefix() + c.slice;

    const outcome stepped = by_step(filter_state{}, input);
    EXPECT_EQ(stepped.output, c.expected);
    EXPECT_EQ(stepped.stopped, c.stops);

    for_seekable_and_unseekable(input, [&](std::istream& in, const char* kind) {
        const outcome ran = by_run(filter_state{}, in);
        EXPECT_EQ(ran.output, c.expected) << kind;
        EXPECT_EQ(ran.stopped, c.stops) << kind;
    });
}

INSTANTIATE_TEST_SUITE_P(Filter, Slice, testing::ValuesIn(slice_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Filter, InputNoLongerThanSkipCountWritesNothing) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{skip_count}}) {
        const std::string input = noisy_prefix().substr(0, size);
        EXPECT_EQ(by_step(filter_state{}, input).output, "") << size;

        for_seekable_and_unseekable(input, [&](std::istream& in, const char* kind) {
            filter_state s;
            std::ostringstream out;
            EXPECT_EQ(zakrilb::run(s, in, &out), run_end::input_end) << kind;
            EXPECT_EQ(out.str(), "") << kind;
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

    filter_state stepped = near_top;
    std::ostringstream out;
    bool stopped = false;
    for (char c : input) {
        stepped.m = c;
        if (zakrilb::step(stepped, out) == verdict::stop) {
            stopped = true;
            break;
        }
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(out.str(), "abcdefg\r\n");
    EXPECT_EQ(stepped.k, top);

    filter_state ran = near_top;
    std::istringstream in(input);
    std::ostringstream run_out;
    EXPECT_EQ(zakrilb::run(ran, in, &run_out), run_end::stopped);
    EXPECT_EQ(run_out.str(), "abcdefg\r\n");
    EXPECT_EQ(ran.k, top);
    EXPECT_EQ(ran.m, 'h');
}

TEST(Filter, OnlyCrAndLfAreLineBreaks) {
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(zakrilb::crlf(static_cast<char>(c)), c == 10 || c == 13 ? 1 : 0) << c;
}

TEST(Filter, RunLeavesStateAsStepsWould) {
    const std::string input = noisy_prefix() + "a_b\r\nc";
    filter_state stepped;
    std::ostringstream out;
    for (char c : input) {
        stepped.m = c;
        zakrilb::step(stepped, out);
    }
    filter_state ran;
    std::istringstream in(input);
    zakrilb::run(ran, in, nullptr);
    EXPECT_EQ(ran.k, stepped.k);
    EXPECT_EQ(ran.m, 'c');
    EXPECT_EQ(ran.crlflag, stepped.crlflag);
    EXPECT_EQ(ran.undflag, stepped.undflag);
    EXPECT_EQ(ran.undflag, 0);
}

// Serves its bytes, then fails as a device would: by throwing from the read.
class failing_source : public unseekable_source {
  public:
    using unseekable_source::unseekable_source;

  protected:
    int_type underflow() override { throw std::runtime_error("read error"); }
};

// Takes `room` bytes, then refuses everything, and counts what it is offered after refusing.
class full_sink : public std::streambuf {
  public:
    explicit full_sink(std::size_t room) : room_(room) {}
    std::string taken;
    int offers_after_failure = 0;

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (failed_) ++offers_after_failure;
        const auto fits =
            std::min<std::streamsize>(n, static_cast<std::streamsize>(room_ - taken.size()));
        taken.append(s, static_cast<std::size_t>(fits));
        failed_ = fits < n;
        return fits;
    }
    int_type overflow(int_type c) override {
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

  private:
    std::size_t room_;
    bool failed_ = false;
};

TEST(Filter, ReadErrorIsNotEndOfInput) {
    std::string slice;
    while (slice.size() < 300000)
        slice += "01001001_text\r\n";
    const std::string full_output = by_step(filter_state{}, noisy_prefix() + slice).output;

    failing_source source(noisy_prefix() + slice);
    std::istream in(&source);
    std::ostringstream out;
    filter_state s;
    EXPECT_EQ(zakrilb::run(s, in, &out), run_end::read_error);
    // What was read in full blocks before the error is written; the block that failed is lost.
    EXPECT_GT(out.str().size(), 0u);
    EXPECT_EQ(full_output.compare(0, out.str().size(), out.str()), 0);
}

TEST(Filter, NothingIsWrittenAfterAFailedWrite) {
    // Enough text for several blocks of output.
    std::string slice;
    while (slice.size() < 400000)
        slice += "01001001_text\r\n";
    full_sink sink(1000);
    std::ostream out(&sink);
    std::istringstream in(noisy_prefix() + slice);
    filter_state s;
    EXPECT_EQ(zakrilb::run(s, in, &out), run_end::write_error);
    EXPECT_EQ(sink.taken.size(), 1000u);
    EXPECT_EQ(sink.offers_after_failure, 0);
}

TEST(Filter, DiscardedOutputStillReadsToTheStop) {
    std::istringstream in(noisy_prefix() + std::string(before_stop + 10, 'a'));
    filter_state s;
    EXPECT_EQ(zakrilb::run(s, in, nullptr), run_end::stopped);
    EXPECT_EQ(s.k, stop_count + 1);
}

} // namespace
