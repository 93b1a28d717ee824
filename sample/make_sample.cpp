// make_sample FOLDER [BYTES]: writes a sample main input of BYTES bytes (default 6 MB), its
// companion list, and the exact output zakrilb should make of it (ZAKRILB.expected) into FOLDER.
#include "sample.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    // A folder whose name looks like an option is taken for one: asked for help, or mistyped.
    if (argc < 2 || argc > 3 || argv[1][0] == '-') {
        const bool asked =
            argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
        (asked ? std::cout : std::cerr) << "usage: make_sample FOLDER [BYTES]\n";
        return asked ? 0 : 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::uint64_t size = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 6000000;

    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::ofstream input(folder / "ZAKRIL102214.txt", std::ios::binary);
    std::ofstream list(folder / "BibVerNums.txt", std::ios::binary);
    std::ofstream expected(folder / "ZAKRILB.expected", std::ios::binary);
    const std::string output = sample::write_input(input, size);
    sample::write_list(list);
    expected << output;

    input.close();
    list.close();
    expected.close();
    if (!input || !list || !expected) {
        std::cerr << "make_sample: cannot write the sample into " << folder << '\n';
        return 1;
    }
    return 0;
}
