// The Python names of locations, metrics and index kinds.
#pragma once

#include <string>

#include "core/index_config.h"
#include "core/store_config.h"

namespace zelvor::python {

// "redis", "memory", "postgres", "rocksdb", "threadsafememory" or "s3", matched exactly;
// anything else throws std::invalid_argument "Unknown DB location: <name>".
Location LocationFromName(const std::string& name);

// "cosine", "euclidean" or "squared_euclidean"; a value outside the enum throws
// std::invalid_argument "Invalid distance metric".
std::string MetricName(DistanceMetric metric);

// The same names read the other way; anything else throws std::invalid_argument
// "Invalid distance metric: <text>".
DistanceMetric MetricFromName(const std::string& name);

// "ivf", "ivfpq", "ivfflat" or "ivfsq"; "unknown" for a value outside the enum.
std::string IndexTypeName(IndexType type);

}  // namespace zelvor::python
