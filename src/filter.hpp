// The slice filter: drops the first skip_count bytes of its input, folds every run of CR and LF
// into one CR LF written only when text follows, splits each line in front of its first '_', and
// stops at the first line start (any byte before a line's first '_') past stop_count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iosfwd>
#include <limits>

// The program's rules that cannot be checked when it is built are checked as it runs in the
// sanitized and fuzzed builds, which define ZAKRILB_CHECKED; the program pays nothing for them.
#ifdef ZAKRILB_CHECKED
#include <cstdio>
#include <cstdlib>
#define ZAKRILB_CHECK(rule)                                                                        \
    ((rule)                                                                                        \
         ? void()                                                                                  \
         : (std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #rule), std::abort()))
#else
#define ZAKRILB_CHECK(rule) void()
#endif

namespace zakrilb {

// The slice's two counts, each written out: the build reads them from here for the manual page
// and the benchmarks, and tests the documents against them.
constexpr std::int32_t skip_count = 1086666;
constexpr std::int32_t stop_count = 2173332;
static_assert(stop_count == 2 * skip_count, "the slice ends at twice the bytes it skips");
// The count saturates at the top of its range, which must still compare greater than the stop.
static_assert(0 < skip_count && skip_count < stop_count &&
                  stop_count < std::numeric_limits<std::int32_t>::max(),
              "the counts fit the count of bytes, with room past the stop");

// Flags hold 7 when set and 0 when clear, and are only ever tested for zero.
struct filter_state {
    std::int32_t k = 0; // 1-based number of the byte at hand; saturates instead of wrapping
    char m = 0;         // the byte at hand
    int crlflag = 0;    // a line break is pending
    int undflag = 0;    // the current line's first '_' has been met
};

// While the filter works, its count may be held wide so that it can never wrap; the stored count
// stops at the top of its range, where it still compares greater than the stop count.
inline std::int32_t stored_count(std::int64_t k) {
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(k, std::numeric_limits<std::int32_t>::max()));
}

// 1 for a line-break byte (CR or LF), else 0.
int crlf(char c);

enum class verdict { go_on, stop };

// The filter's step for one byte, already read into s.m: writes zero to two line breaks and at most
// one data byte to out.
verdict step(filter_state& s, std::ostream& out);

// Where run() takes its bytes from: the program's input file, or memory in the tests.
class byte_source {
  public:
    // Reads up to `size` bytes; returns how many, 0 only at the end of the input, -1 when the read
    // failed. Fewer than `size` bytes does not mean the end (a pipe).
    virtual std::int64_t read(char* into, std::int64_t size) = 0;
    // Passes over up to `bytes` bytes without reading them, where that is cheap; returns how many
    // it passed over (0 where it cannot seek), or -1 when the source failed.
    virtual std::int64_t skip(std::int64_t /*bytes*/) { return 0; }

  protected:
    ~byte_source() = default;
};

// Where run() writes the slice.
class byte_sink {
  public:
    // Writes all `size` bytes; false when that failed.
    virtual bool write(const char* bytes, std::int64_t size) = 0;

  protected:
    ~byte_sink() = default;
};

enum class run_end { input_end, stopped, read_error, write_error };

// The memory run() works in. The output is written in whole units, each at a multiple of the unit
// in the file: the page cache then keeps it in large pieces, which cost less to write, and to free
// when the file is replaced. What is left over waits at the memory's start, each block of input is
// read in behind it, and the output made of the block is built in the same pages.
constexpr std::int64_t run_write_unit = 1 << 16;
constexpr std::int64_t run_memory_size = run_write_unit + (1 << 12) + (1 << 13) + 64;

// Feeds the filter every byte of in until it stops or the input ends. A null out discards the
// output, as for an output that could not be opened. Output is never written after a failed write.
// The run works in `memory`, of run_memory_size bytes, or where that is null, in memory of its own.
run_end run(filter_state& s, byte_source& in, byte_sink* out, char* memory = nullptr);

} // namespace zakrilb
