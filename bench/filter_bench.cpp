// The filter over the sample held in memory: no disk, no start-up, only the pass itself.
#include "filter.hpp"
#include "sample.hpp"

#include <benchmark/benchmark.h>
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

// Reads bytes in place, without copying them first.
class memory_source : public std::streambuf {
  public:
    explicit memory_source(const std::string& bytes) {
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }
};

// Counts what it is given and keeps nothing.
class counting_sink : public std::streambuf {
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

// The whole pass as the program makes it, block by block.
void run(benchmark::State& state) {
    std::int64_t read = 0;
    for (auto _ : state) {
        memory_source source(sample_input());
        std::istream in(&source);
        counting_sink sink;
        std::ostream out(&sink);
        zakrilb::filter_state filter;
        zakrilb::run(filter, in, &out);
        benchmark::DoNotOptimize(sink.count);
        read += filter.k;
    }
    state.SetBytesProcessed(read);
}
BENCHMARK(run)->Unit(benchmark::kMillisecond);

// The same bytes through the per-byte step, one stream call per byte.
void step(benchmark::State& state) {
    std::int64_t read = 0;
    for (auto _ : state) {
        counting_sink sink;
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
