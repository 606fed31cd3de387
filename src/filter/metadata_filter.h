// Entry point of metadata filtering for the index front: the filter language, exact evaluation
// of retrieved items, the per-centroid summaries and their stored format, and the pre-filter.
#pragma once

#include "filter/centroid_prefilter.h"
#include "filter/filter_evaluation.h"
#include "filter/filter_inputs.h"
#include "filter/filter_language.h"
#include "filter/summary_format.h"
#include "filter/summary_merge.h"
#include "filter/summary_walk.h"
