// Entry point of metadata filtering for the index front: the filter language, exact evaluation
// of retrieved items, the per-centroid summaries and their stored format, the pre-filter, and
// the reading of metadata texts (ParseJsonText: whole text, no NUL, bounded nesting).
#pragma once

#include "filter/centroid_prefilter.h"
#include "filter/filter_evaluation.h"
#include "filter/filter_inputs.h"
#include "filter/filter_language.h"
#include "filter/json_text.h"
#include "filter/summary_format.h"
#include "filter/summary_merge.h"
#include "filter/summary_walk.h"
