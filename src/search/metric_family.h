// The two variants of the two-variant algorithm families (training, code assignment):
// Euclidean and SquaredEuclidean share the squared-Euclidean variant, which orders by the
// same squared distances; Cosine has its own. Each family's dispatcher maps DistanceMetric
// onto these once.
#pragma once

namespace zelvor::search {

enum class MetricFamily { kSquaredEuclidean, kCosine };

}  // namespace zelvor::search
