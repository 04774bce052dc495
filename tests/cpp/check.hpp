// The checks of the C++ tests: a failed check is printed with its line and counted.
#pragma once

#include <cstdio>

namespace tv::test {

inline int failures = 0;

inline void check(bool ok, const char* what, int line) {
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "line %d: failed: %s\n", line, what);
    }
}

}  // namespace tv::test

#define CHECK(x) ::tv::test::check((x), #x, __LINE__)
