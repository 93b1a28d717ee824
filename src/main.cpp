// zakrilb: writes the reshaped slice of ZAKRIL102214.txt to ZAKRILB.txt, in the current folder.
// Arguments are ignored, but for those that ask for help or the version, which touch no file.
// Exit status 0 when the slice was read and written in full, else 1; only then is ZAKRILB.txt
// replaced, and otherwise it is left as it was.
#include "files.hpp"
#include "filter.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr char usage[] =
    "Usage: zakrilb\n"
    "Cuts one slice out of ZAKRIL102214.txt, in the current folder, and writes its\n"
    "lines, reshaped, to ZAKRILB.txt; BibVerNums.txt is opened but never read, and\n"
    "may be missing. Any other argument is ignored.\n"
    "\n"
#ifdef _WIN32
    "  -h, --help, /?  show this help, and touch no file\n"
    "  --version       show the version, and touch no file\n"
#else
    "  -h, --help  show this help, and touch no file\n"
    "  --version   show the version, and touch no file\n"
#endif
    "\n"
    "Exit status 0 when the slice was read and written in full; else 1, and\n"
#ifdef _WIN32
    "ZAKRILB.txt is left as it was. See README.txt.\n";
#else
    "ZAKRILB.txt is left as it was. See zakrilb(1).\n";
#endif

// What the first argument that asks for help or the version asks to be shown; null for a run.
const char* asked_for(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* const argument = argv[i];
        if (std::strcmp(argument, "--version") == 0) return "zakrilb " ZAKRILB_VERSION "\n";
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) return usage;
#ifdef _WIN32
        if (std::strcmp(argument, "/?") == 0) return usage;
#endif
    }
    return nullptr;
}

// A busy count rather than a sleep. Every step stores to a volatile, which no optimiser may
// drop; a loop with an empty body, or only a compiler barrier in it, is removed by some. The build
// that the tests run thousands of times, most of them ending with a message, counts only a little.
#ifdef ZAKRILB_SHORT_PAUSE
constexpr std::int32_t pause_count = 1000;
#else
constexpr std::int32_t pause_count = 1000000000;
#endif
void pause() {
    volatile std::int32_t i = 1;
    while (i <= pause_count)
        i = i + 1;
}

constexpr char output_name[] = "ZAKRILB.txt";
constexpr char input_name[] = "ZAKRIL102214.txt";
constexpr char list_name[] = "BibVerNums.txt";

// Why a step failed, in words: the program's own for its own findings, else the system's.
const char* reason(int why) {
    switch (why) {
    case zakrilb::is_the_input:
        return "is the input";
    case zakrilb::changed_meanwhile:
        return "changed during the run";
    case zakrilb::folder_keeps_names:
        return "its folder is append-only or immutable";
    }
    return zakrilb::error_text(why);
}

// Written before the pause, unbuffered, so that the message is seen while the program waits. Why
// `name` failed follows on standard error, as one line: standard output keeps the message alone.
void report(const char* message, const char* name, int why, const zakrilb::input_file& input) {
    static bool asked = false;
    if (!asked) zakrilb::keep_messages_out_of(input, output_name);
    asked = true;
    zakrilb::tell(message);
    char line[256];
    if (std::snprintf(line, sizeof line - 1, "zakrilb: %s: %s", name, reason(why)) > 0) {
        // One line, whatever the system's words end with (Windows ends its own with a line end).
        std::size_t size = std::strcspn(line, "\r\n");
        while (size > 0 && (line[size - 1] == ' ' || line[size - 1] == '\t'))
            --size;
        std::memcpy(line + size, "\n", 2);
        zakrilb::tell(line, zakrilb::stream::error);
    }
    pause();
}

} // namespace

int main(int argc, char** argv) {
    using zakrilb::run_end;
    // Before anything is opened: a closed standard output is then an error, as it should be.
    if (const char* const text = asked_for(argc, argv)) return zakrilb::answer(text) ? 0 : 1;
    zakrilb::prepare_process();
    bool failed = false;

    // The input is opened first, so that the output is told from it by its handle rather than by
    // a name looked up again; the messages still come in the order output, input, list.
    zakrilb::input_file in;
    const int input_error = in.open(input_name);
    zakrilb::output_file out;
    if (const int why = out.open(output_name, in)) {
        report("Can't out. \n", output_name, why, in);
        failed = true;
    }
    if (input_error != 0) {
        report("Can't in f1. \n", input_name, input_error, in);
        failed = true;
    }
    // Held open for the run and never read, so it must not wait for a writer either (a FIFO).
    zakrilb::input_file list;
    if (const int why = list.open(list_name, true)) report("Can't in f2. \n", list_name, why, in);

    zakrilb::filter_state state;
    run_end end = run_end::input_end;
    if (in.is_open())
        end = zakrilb::run(state, in, out.is_open() ? &out : nullptr,
                           zakrilb::ready_memory(zakrilb::run_memory_size));
    if (end == run_end::read_error) {
        report("Can't read f1. \n", input_name, in.error(), in);
        failed = true;
    }
    if (end == run_end::write_error) {
        report("Can't write out. \n", output_name, out.error(), in);
        failed = true;
    }

    // The input stays open until the output is in place: on Windows it cannot be moved under the
    // output's name meanwhile, and elsewhere what the new output displaced is checked against it.
    if (out.is_open()) {
        if (failed) {
            out.discard();
        } else if (const int why = out.commit()) {
            report("Can't write out. \n", output_name, why, in);
            failed = true;
        }
    }
    in.close();
    list.close();
    return failed ? 1 : 0;
}
