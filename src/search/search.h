// What the index front uses of the search algorithms: k-means training, code assignment,
// scalar quantisation, coarse probing and the rankers with their results.
#pragma once

#include "search/assign_codes.h"
#include "search/coarse_probe.h"
#include "search/coarse_probe_result.h"
#include "search/codebook.h"
#include "search/failures.h"
#include "search/kmeans.h"
#include "search/rank_results.h"
#include "search/rankers.h"
#include "search/scalar_quantizer.h"
