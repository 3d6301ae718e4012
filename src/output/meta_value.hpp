#pragma once
// The envelope meta as a JSON value; pulls in the full JSON value type, so
// only answers built as values (the interactive loop) include it.

#include "base/json_value.hpp"
#include "output/envelope.hpp"

namespace tamrow::output {

// The same members and omissions as the written meta.
json::json meta_to_value(const EnvelopeMeta& m);

}  // namespace tamrow::output
