// The filter over the sample held in memory: no disk, no start-up, only the pass itself.
#include "filter.hpp"
#include "sample.hpp"

#include <benchmark/benchmark.h>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>

namespace {

const std::string& sample_input() {
    static const std::string input = [] {
        std::ostringstream out;
        sample::write_input(out, 5000000);
        return out.str();
    }();
    return input;
}

// Hands the bytes over block by block, as a read from the page cache does: one copy.
class memory_source : public zakrilb::byte_source {
  public:
    explicit memory_source(const std::string& bytes) : bytes_(bytes) {}
    std::int64_t read(char* into, std::int64_t size) override {
        const std::size_t n = bytes_.copy(into, static_cast<std::size_t>(size), at_);
        at_ += n;
        return static_cast<std::int64_t>(n);
    }

  private:
    const std::string& bytes_;
    std::size_t at_ = 0;
};

// Counts what it is given and keeps nothing.
class counting_sink : public zakrilb::byte_sink {
  public:
    std::int64_t count = 0;
    bool write(const char*, std::int64_t size) override {
        count += size;
        return true;
    }
};

// Counts what the per-byte step writes to its stream.
class counting_buffer : public std::streambuf {
  public:
    std::streamsize count = 0;

  protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count += n;
        return n;
    }
    int_type overflow(int_type c) override {
        ++count;
        return traits_type::not_eof(c);
    }
};

// The whole pass as the program makes it, block by block, reading through the skipped bytes.
void run(benchmark::State& state) {
    std::int64_t read = 0;
    for (auto _ : state) {
        memory_source in(sample_input());
        counting_sink sink;
        zakrilb::filter_state filter;
        zakrilb::run(filter, in, &sink);
        benchmark::DoNotOptimize(sink.count);
        read += filter.k;
    }
    state.SetBytesProcessed(read);
}
BENCHMARK(run)->Unit(benchmark::kMillisecond);

// What the filter's speed compares with: copying the same bytes, with nothing to look at.
void copy(benchmark::State& state) {
    std::string into(sample_input().size(), '\0');
    for (auto _ : state) {
        std::memcpy(into.data(), sample_input().data(), into.size());
        benchmark::DoNotOptimize(into.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * into.size()));
}
BENCHMARK(copy)->Unit(benchmark::kMillisecond);

// The same bytes through the per-byte step, one stream call per byte.
void step(benchmark::State& state) {
    std::int64_t read = 0;
    for (auto _ : state) {
        counting_buffer sink;
        std::ostream out(&sink);
        zakrilb::filter_state filter;
        for (char c : sample_input()) {
            filter.m = c;
            if (zakrilb::step(filter, out) == zakrilb::verdict::stop) break;
        }
        benchmark::DoNotOptimize(sink.count);
        read += filter.k;
    }
    state.SetBytesProcessed(read);
}
BENCHMARK(step)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
