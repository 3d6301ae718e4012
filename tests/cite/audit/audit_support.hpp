#pragma once
// Shared by the audit tests: fixture files and a clock whose sleeps only
// move time forward.

#include "base/time.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace tamrow::cite::audit::testing {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(AUDIT_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A base URL where nothing listens: a port in the reserved range below 1024
// that tests, which run without services, never bind.
inline constexpr const char* kDeadBaseUrl = "http://127.0.0.1:9";

struct FakeTime {
  time::ManualClock clock{time::UtcTime{1700000000, 0}};
  time::RecordingSleeper sleeper{&clock};
};

}  // namespace tamrow::cite::audit::testing
