// Never writing into the input, however the names around it change.
#include "../run_helpers.hpp"
