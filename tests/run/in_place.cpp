// An old output that must be written in place: only whole, and only where it can finish.
#include "../run_helpers.hpp"
