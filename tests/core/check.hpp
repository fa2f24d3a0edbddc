// The little harness of the compiled check programs: check() records a
// failure with its description; main() returns exit_status().
#pragma once

#include <cstdio>
#include <string>

inline int failures = 0;

inline void check(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
}

inline int exit_status() {
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
