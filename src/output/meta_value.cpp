// The meta as a generic JSON value, for answers built as values first
// (their members then come out in byte order of the keys).
#include "output/meta_value.hpp"

#include "base/json_value.hpp"

namespace tamrow::output {

json::json meta_to_value(const EnvelopeMeta& m) {
  json::json v = json::json::object();
  v["command"] = m.command;
  v["schema_version"] = m.schema_version;
  v["tamrow_version"] = m.tamrow_version;
  if (m.elapsed_ms) v["elapsed_ms"] = *m.elapsed_ms;
  if (m.timestamp) v["timestamp"] = *m.timestamp;
  return v;
}

}  // namespace tamrow::output
