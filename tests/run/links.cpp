// The output reached through links, by the kernel's own rules.
#include "../run_helpers.hpp"
