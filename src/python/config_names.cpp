/*
 * Translates between the names Python uses and the library's enums by searching small constant
 * tables. The metric table serves both directions, so the two cannot drift apart, while locations
 * are only read from text and index types only written to it.
 */
#include "python/config_names.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace zelvor::python {

namespace {

// The size must equal the number of rows: too small does not compile, and too large adds entries
// with an empty name, which an empty string would match.
constexpr std::array<std::pair<std::string_view, Location>, 6> kLocations{{
    {"redis", Location::Redis},
    {"memory", Location::Memory},
    {"postgres", Location::Postgres},
    {"rocksdb", Location::RocksDB},
    {"threadsafememory", Location::ThreadSafeMemory},
    {"s3", Location::S3},
}};

constexpr std::array<std::pair<std::string_view, DistanceMetric>, 3> kMetrics{{
    {"cosine", DistanceMetric::Cosine},
    {"euclidean", DistanceMetric::Euclidean},
    {"squared_euclidean", DistanceMetric::SquaredEuclidean},
}};

constexpr std::array<std::pair<std::string_view, IndexType>, 4> kIndexTypes{{
    {"ivf", IndexType::IVF},
    {"ivfpq", IndexType::IVFPQ},
    {"ivfflat", IndexType::IVFFLAT},
    {"ivfsq", IndexType::IVFSQ},
}};

}  // namespace

Location LocationFromName(const std::string& name) {
  for (const auto& [text, location] : kLocations) {
    if (text == name) return location;
  }
  throw std::invalid_argument("Unknown DB location: " + name);
}

std::string MetricName(DistanceMetric metric) {
  for (const auto& [text, value] : kMetrics) {
    if (value == metric) return std::string(text);
  }
  throw std::invalid_argument("Invalid distance metric");
}

DistanceMetric MetricFromName(const std::string& name) {
  for (const auto& [text, value] : kMetrics) {
    if (text == name) return value;
  }
  throw std::invalid_argument("Invalid distance metric: " + name);
}

std::string IndexTypeName(IndexType type) {
  for (const auto& [text, value] : kIndexTypes) {
    if (value == type) return std::string(text);
  }
  // Falls back instead of throwing, so IndexConfigToDict can call this while its dict is half
  // built.
  return "unknown";
}

}  // namespace zelvor::python
