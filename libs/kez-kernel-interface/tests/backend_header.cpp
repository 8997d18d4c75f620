#include "kez/driver/backend.hpp"

#include <type_traits>

// A card backend needs nothing but this header to implement the interface.
static_assert(std::is_abstract_v<kez::driver::Backend>);
static_assert(std::has_virtual_destructor_v<kez::driver::Backend>);
static_assert(!std::is_copy_constructible_v<kez::driver::Backend>);
