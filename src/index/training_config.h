// TrainingConfig: the arguments of EncryptedIndex::TrainIndex.
#pragma once

#include <cstdint>

namespace zelvor {

struct TrainingConfig {
  uint64_t batch_size = 0;   // k-means mini-batch; 0 picks 8,192 (16,384 from 1,024 lists up)
  uint64_t max_iters = 0;    // mini-batch iterations of each k-means run
  double tolerance = 0.0;    // handed to the k-means trainer
  uint64_t max_memory = 0;   // accepted for the caller's sake; training does not read it
  uint64_t n_lists = 0;      // lists to train; 0 chooses from the number of vectors
};

}  // namespace zelvor
