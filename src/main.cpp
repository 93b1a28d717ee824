// zakrilb: writes the reshaped slice of ZAKRIL102214.txt to ZAKRILB.txt, in the current folder.
// Arguments are ignored. Exit status 0 when the slice was read and written in full, else 1.
#include "filter.hpp"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iostream>

namespace {

// A busy count rather than a sleep: the fence is a compiler barrier, so the optimiser has to keep
// every step of the loop.
void pause() {
    for (std::int32_t i = 1; i <= 1000000000; ++i)
        std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Flushed before the pause, so that the message is seen while the program waits, pipe or not.
void report(const char* message) {
    std::cout << message << std::flush;
    pause();
}

} // namespace

int main() {
    using zakrilb::run_end;
    bool failed = false;

    // Binary: every line break is written as CR LF by the filter itself, on every platform.
    std::ofstream out("ZAKRILB.txt", std::ios::binary);
    if (!out) {
        report("Can't out. \n");
        failed = true;
    }
    std::ifstream in("ZAKRIL102214.txt", std::ios::binary);
    if (!in) {
        report("Can't in f1. \n");
        failed = true;
    }
    // Held open for the run and never read.
    std::ifstream list("BibVerNums.txt", std::ios::binary);
    if (!list) report("Can't in f2. \n");

    zakrilb::state.k = 0;
    const run_end end = zakrilb::run(zakrilb::state, in, out.is_open() ? &out : nullptr);
    if (end == run_end::read_error) {
        report("Can't read f1. \n");
        failed = true;
    }
    if (end == run_end::write_error) {
        report("Can't write out. \n");
        failed = true;
    }

    in.close();
    list.close();
    if (out.is_open()) {
        out.close();
        if (!out && end != run_end::write_error) {
            report("Can't write out. \n");
            failed = true;
        }
    }
    return failed ? 1 : 0;
}
