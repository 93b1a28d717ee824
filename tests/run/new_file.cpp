// The new output: made whole, then put in place, and nothing left behind.
#include "../run_helpers.hpp"
