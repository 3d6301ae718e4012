#include "hypergraph-core/json_schema.hpp"
