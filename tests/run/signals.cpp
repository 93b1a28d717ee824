// Signals that come at any point of a run.
#include "../run_helpers.hpp"
