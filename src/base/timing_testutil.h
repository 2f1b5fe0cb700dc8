// Test helper for checks on wake-up times. A loaded machine (sanitizers, parallel test runs)
// can delay one run by tens of milliseconds; a real fault delays every run. So a timing check
// passes if one of a few attempts is on time, and reports every attempt when none is.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace base {

template <typename F>
testing::AssertionResult OnTimeInOneOf(int attempts, F attempt) {
  std::string why;
  for (int i = 0; i < attempts; ++i) {
    testing::AssertionResult r = attempt();
    if (r) return r;
    why += "\n  attempt " + std::to_string(i + 1) + ": " + r.message();
  }
  return testing::AssertionFailure() << "late in every attempt:" << why;
}

// "d1 < d2" as an assertion result with both values in milliseconds.
template <typename D1, typename D2>
testing::AssertionResult Within(const char* what, D1 took, D2 limit) {
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  if (took < limit) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << what << " took " << ms(took) << " ms, limit " << ms(limit) << " ms";
}

}  // namespace base
