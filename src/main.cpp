// zakrilb: writes the reshaped slice of ZAKRIL102214.txt to ZAKRILB.txt, in the current folder.
// It takes no argument but those that ask for help or the version, which touch no file, as does
// any other argument, which ends it with status 2. Exit status 0 when the slice was read and
// written in full, else 1; only then is ZAKRILB.txt replaced, and otherwise it is left as it was.
#include "files.hpp"
#include "filter.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr char usage[] =
    "Usage: zakrilb [OPTION]\n"
    "Cuts one slice out of ZAKRIL102214.txt, in the current folder, and writes its\n"
    "lines, reshaped, to ZAKRILB.txt; BibVerNums.txt is opened but never read, and\n"
    "may be missing.\n"
    "\n"
#ifdef _WIN32
    "  -h, --help, /?  show this help, and touch no file\n"
    "  --version       show the version, and touch no file\n"
#else
    "  -h, --help  show this help, and touch no file\n"
    "  --version   show the version, and touch no file\n"
#endif
    "\n"
    "Exit status 0 when the slice was read and written in full; 1 otherwise, and\n"
    "ZAKRILB.txt is left as it was; 2 for an argument it does not know, which\n"
#ifdef _WIN32
    "touches no file. See README.txt.\n";
#else
    "touches no file. See zakrilb(1).\n";
#endif

constexpr char version[] = "zakrilb " ZAKRILB_VERSION "\n"
                           "Copyright (c) 2026 the zakrilb developers.\n"
                           "License MIT: <https://opensource.org/licenses/MIT>.\n"
                           "This is free software: you are free to change and redistribute it.\n"
                           "There is NO WARRANTY, to the extent permitted by law.\n";

// What the arguments ask for: a run (none, or only "--"), an answer, or nothing at all, where one
// is not known: a mistyped option must not replace the output.
struct request {
    const char* answer = nullptr; // the help or the version, to be shown
    bool misused = false;         // told on standard error already
};

// The first of `argument`'s "=" or its end: a long option may be given a value, which ours refuse.
const char* value_of(const char* argument) {
    const char* const equals = std::strchr(argument, '=');
    return equals != nullptr ? equals : argument + std::strlen(argument);
}

// Told as GNU's tools tell it, on standard error, with the hint that follows.
request misused(const char* what, const char* argument, const char* after = "'") {
    char line[512];
    std::snprintf(line, sizeof line, "zakrilb: %s%s%s\n", what, argument, after);
    zakrilb::tell(line, zakrilb::stream::error);
    zakrilb::tell("Try 'zakrilb --help' for more information.\n", zakrilb::stream::error);
    request wrong;
    wrong.misused = true;
    return wrong;
}

// Options in order, as getopt_long takes them: the first that answers or is wrong decides; a long
// one may be shortened while it stays one option's; "--" ends them. An operand is wrong only once
// every option was taken, as nothing else would stop the run first.
request asked_for(int argc, char** argv) {
    const char* operand = nullptr;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* const argument = argv[i];
#ifdef _WIN32
        if (!options_ended && std::strcmp(argument, "/?") == 0) return {usage, false};
#endif
        if (options_ended || argument[0] != '-' || argument[1] == '\0') {
            if (operand == nullptr) operand = argument;
            continue;
        }
        if (std::strcmp(argument, "--") == 0) {
            options_ended = true;
            continue;
        }
        if (argument[1] != '-') {
            // Short options, which may come together ("-hh"): -h alone is ours.
            for (const char* letter = argument + 1; *letter != '\0'; ++letter) {
                if (*letter != 'h') {
                    const char wrong[] = {*letter, '\0'};
                    return misused("invalid option -- '", wrong);
                }
            }
            return {usage, false};
        }
        const char* const name = argument + 2;
        const std::size_t length = static_cast<std::size_t>(value_of(name) - name);
        const auto shortens = [&](const char* option) {
            return length > 0 && std::strncmp(name, option, length) == 0;
        };
        const char* const known = shortens("help")      ? "help"
                                  : shortens("version") ? "version"
                                                        : nullptr;
        if (known == nullptr) return misused("unrecognized option '", argument);
        if (name[length] == '=') {
            char option[16];
            std::snprintf(option, sizeof option, "--%s", known);
            return misused("option '", option, "' doesn't allow an argument");
        }
        return {std::strcmp(known, "help") == 0 ? usage : version, false};
    }
    if (operand != nullptr) return misused("extra operand '", operand);
    return {};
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

// "zakrilb: what: why", as one line on standard error, whatever the system's words end with
// (Windows ends its own with a line end).
void tell_why(const char* what, int why) {
    char line[256];
    if (std::snprintf(line, sizeof line - 1, "zakrilb: %s: %s", what, reason(why)) <= 0) return;
    std::size_t size = std::strcspn(line, "\r\n");
    while (size > 0 && (line[size - 1] == ' ' || line[size - 1] == '\t'))
        --size;
    std::memcpy(line + size, "\n", 2);
    zakrilb::tell(line, zakrilb::stream::error);
}

// Written before the pause, unbuffered, so that the message is seen while the program waits. Why
// `name` failed follows on standard error, as one line: standard output keeps the message alone.
void report(const char* message, const char* name, int why, const zakrilb::input_file& input) {
    static bool asked = false;
    if (!asked) zakrilb::keep_messages_out_of(input, output_name);
    asked = true;
    zakrilb::tell(message);
    tell_why(name, why);
    pause();
}

} // namespace

int main(int argc, char** argv) {
    using zakrilb::run_end;
    // Before anything is opened: a closed standard output is then an error, as it should be.
    const request asked = asked_for(argc, argv);
    if (asked.misused) return 2;
    if (asked.answer != nullptr) {
        const int why = zakrilb::answer(asked.answer);
        if (why == 0) return 0;
        tell_why("write error", why); // as GNU's tools say it
        return 1;
    }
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
