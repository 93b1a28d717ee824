// What a replaced output keeps of the old one, and what no one gains.
#include "../run_helpers.hpp"
