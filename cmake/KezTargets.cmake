# Helpers that give every target of the project the same conventions.

function(kez_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                           -Wnon-virtual-dtor -Wimplicit-fallthrough)
  if(KEZ_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC 12 reports std::string copies inlined at -O3 as overlapping memcpy
  # (a false positive fixed in GCC 13).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# kez_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A library with include/ as its public interface and src/ as its body.
function(kez_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kez_warnings(${target})
  # The system's libraries, which must never link the simulated card.
  file(RELATIVE_PATH place ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(place MATCHES "^libs/")
    set_property(GLOBAL APPEND PROPERTY KEZ_SYSTEM_LIBRARIES ${target})
  endif()
endfunction()

# kez_test(<target> SOURCES ... [DEPS ...])
# A GoogleTest executable registered with CTest test by test.
function(kez_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kez_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "KEZ_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# kez_executable(<target> SOURCES ... [DEPS ...])
function(kez_executable target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  kez_warnings(${target})
endfunction()
