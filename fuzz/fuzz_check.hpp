#pragma once

// A property of the code under test that every input must keep: a failure
// aborts, so libFuzzer saves the input like any other crash.

#include <cstdio>
#include <cstdlib>

#define KEZ_FUZZ_CHECK(condition)                                                        \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
