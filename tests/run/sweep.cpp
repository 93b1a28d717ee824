// Every system call of a run failed with every error the kernel gives, and every ending signal
// delivered at every call: a run either replaces the output whole, or changes nothing.
#include "../run_helpers.hpp"
