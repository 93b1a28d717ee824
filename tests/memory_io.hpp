// The filter in memory, for its tests and its fuzzer: sources and sinks for its run, and the
// per-byte step that the run must match.
#pragma once

#include "filter.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace zakrilb::test_io {

// Serves its bytes as the program's input does: as a file, which can seek and reads whole
// blocks, or as a pipe, which cannot seek and reads what has arrived, any amount. From fail_at on,
// every read fails, as a device that has gone bad.
class memory_source : public byte_source {
  public:
    enum kind { file, pipe };
    // A pipe hands its bytes over in pieces of these sizes, in turn.
    memory_source(std::string bytes, kind kind, std::size_t fail_at = SIZE_MAX,
                  std::vector<std::size_t> pipe_pieces = {4093, 1, 65536, 77})
        : bytes_(std::move(bytes)), kind_(kind), fail_at_(fail_at),
          pipe_pieces_(std::move(pipe_pieces)) {}

    std::int64_t read(char* into, std::int64_t size) override {
        // A reader that takes the end, or a failure, for more to come would read for ever: it is
        // stopped here, at once, rather than by a test's time limit.
        if (at_ >= bytes_.size() || at_ >= fail_at_) {
            if (++reads_after_the_last_ > 1000) {
                std::fprintf(stderr, "read on and on after the input ended or failed\n");
                std::abort();
            }
        }
        if (at_ >= fail_at_ && at_ < bytes_.size()) return -1;
        std::size_t n = std::min({static_cast<std::size_t>(size), bytes_.size() - at_,
                                  fail_at_ > at_ ? fail_at_ - at_ : SIZE_MAX});
        if (kind_ == pipe) n = std::min(n, pipe_pieces_[reads_++ % pipe_pieces_.size()]);
        bytes_.copy(into, n, at_);
        at_ += n;
        return static_cast<std::int64_t>(n);
    }
    std::int64_t skip(std::int64_t bytes) override {
        if (kind_ == pipe) return 0;
        const auto n = std::min(static_cast<std::size_t>(bytes), bytes_.size() - at_);
        at_ += n;
        return static_cast<std::int64_t>(n);
    }

  private:
    std::string bytes_;
    kind kind_;
    std::size_t fail_at_;
    std::vector<std::size_t> pipe_pieces_;
    std::size_t at_ = 0;
    std::size_t reads_ = 0;
    int reads_after_the_last_ = 0;
};

// Keeps what it is given.
class string_sink : public byte_sink {
  public:
    std::string taken;
    bool write(const char* bytes, std::int64_t size) override {
        taken.append(bytes, static_cast<std::size_t>(size));
        return true;
    }
};

// Takes `room` bytes, then refuses everything, and counts what it is offered after refusing.
class full_sink : public byte_sink {
  public:
    explicit full_sink(std::size_t room) : room_(room) {}
    std::string taken;
    int offers_after_failure = 0;

    bool write(const char* bytes, std::int64_t size) override {
        if (failed_) ++offers_after_failure;
        const auto fits = std::min(static_cast<std::size_t>(size), room_ - taken.size());
        taken.append(bytes, fits);
        failed_ = fits < static_cast<std::size_t>(size);
        return !failed_;
    }

  private:
    std::size_t room_;
    bool failed_ = false;
};

// What the filter made of an input: its output, whether it stopped, and its state at the end.
struct outcome {
    std::string output;
    bool stopped = false;
    filter_state end;
};

// The program's loop, byte by byte through the step.
inline outcome by_step(filter_state s, const std::string& input) {
    std::ostringstream out;
    for (char c : input) {
        s.m = c;
        if (step(s, out) == verdict::stop) return {out.str(), true, s};
    }
    return {out.str(), false, s};
}

} // namespace zakrilb::test_io
