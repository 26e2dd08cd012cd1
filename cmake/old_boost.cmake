# What Boost releases older than the one Debian 12 ships need, and only
# they: each fix applies where its fault is found.

# Asio's awaitable.hpp uses std::exchange without including <utility>
# (fixed in Boost 1.79); libstdc++ 12 and later no longer bring it in
# through other headers.
if(VELLORIN_BOOST_VERSION VERSION_LESS 1.79)
  target_compile_options(vellorin_common INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-include utility>)
endif()

# Asio in Boost 1.74 (not in 1.81; the releases between were not tried)
# recognises C++20 coroutines only in GCC: with Clang it looks for the
# coroutines TS instead, finds none, and leaves co_await support (awaitable,
# use_awaitable) out. It finds the standard <coroutine> on its own; only the
# switch is missing, so it is set where Asio's own test fails.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_INCLUDES ${Boost_INCLUDE_DIRS})
check_cxx_source_compiles([[
#include <boost/asio/detail/config.hpp>
#if !defined(BOOST_ASIO_HAS_CO_AWAIT)
#error Asio without co_await
#endif
int main() { return 0; }
]] VELLORIN_ASIO_FINDS_CO_AWAIT)
unset(CMAKE_REQUIRED_INCLUDES)
if(NOT VELLORIN_ASIO_FINDS_CO_AWAIT)
  target_compile_definitions(vellorin_common INTERFACE BOOST_ASIO_HAS_CO_AWAIT=1)
endif()
