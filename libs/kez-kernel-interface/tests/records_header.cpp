// Compiles on its own; the header checks its record layouts and request numbers.
#include "kez/driver/records.hpp"
