// Messages, their order, and consoles that cannot take them.
#include "../run_helpers.hpp"
