// The run tests' own main: which zakrilb they run, and how it was built, is told on the command
// line (tests/CMakeLists.txt gives it), so that one program of the cases runs on every build of
// zakrilb.
#include "../run_helpers.hpp"

namespace {

constexpr char usage[] =
    "run_test --zakrilb=PATH [--named] [--short-pause] [GoogleTest's options]\n"
    "  --zakrilb=PATH  the zakrilb to run\n"
    "  --named         it names its new file from the start (no unnamed files)\n"
    "  --short-pause   its pause after a message is short\n";

// Every case needs the program: a run without one fails at once, each case saying why.
class program_given : public testing::Environment {
    void SetUp() override {
        ASSERT_FALSE(under_test.program.empty()) << "no zakrilb to run: " << usage;
        ASSERT_TRUE(fs::is_regular_file(under_test.program)) << under_test.program;
    }
};

// A case that passed leaves nothing behind: its folder and the files beside it go. A failed one's
// stay, to be looked at.
class passed_cases_cleared : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& test) override {
        if (!test.result()->Passed() || test.result()->Skipped()) return;
        const fs::path folder =
            cases_root / (std::string(test.test_suite_name()) + "." + test.name());
        const std::string name = folder.filename().string();
        std::error_code ignored;
        // Its own, and what is named after it ("NAME.console"), never another case's that the
        // name begins ("NAMEWithMore"), which may be running now.
        for (const auto& entry : fs::directory_iterator(folder.parent_path(), ignored)) {
            const std::string other = entry.path().filename().string();
            if (other == name || other.rfind(name + ".", 0) == 0)
                fs::remove_all(entry.path(), ignored);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--zakrilb=", 0) == 0) {
            under_test.program = fs::absolute(argument.substr(std::strlen("--zakrilb=")));
        } else if (argument == "--named") {
            under_test.named = true;
        } else if (argument == "--short-pause") {
            under_test.short_pause = true;
        } else {
            std::cerr << "run_test: unknown argument '" << argument << "'\n" << usage;
            return 2;
        }
    }
    cases_root = fs::absolute(fs::path(ZAKRILB_CASES) / under_test.program.filename());
    std::error_code unknown;
    const fs::path self = fs::absolute(argv[0], unknown);
    const auto size = fs::file_size(self, unknown);
    const auto time = fs::last_write_time(self, unknown);
    if (!unknown)
        sample_key = std::to_string(size) + "-" +
                     std::to_string(static_cast<long long>(time.time_since_epoch().count()));
    testing::AddGlobalTestEnvironment(new program_given);
    testing::UnitTest::GetInstance()->listeners().Append(new passed_cases_cleared);
    return RUN_ALL_TESTS();
}
