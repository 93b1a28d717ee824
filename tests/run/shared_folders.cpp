// Folders that anyone may write into (sticky), where the kernel protects their files.
#include "../run_helpers.hpp"
