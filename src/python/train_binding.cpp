// EncryptedIndex.train, with the GIL released for the training itself.
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "python/client_bindings.h"
#include "python/gil_free_call.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace zelvor::python {

namespace {

constexpr const char* kTrainDoc = R"(Trains the index: clusters the stored vectors into lists.

Before training a query is an exhaustive encrypted search over every item; after it a query
is an approximate encrypted search over the lists nearest to it.

Args:
    n_lists: number of lists; None or 0 lets the index choose from the number of vectors.
    batch_size: k-means mini-batch size; None or 0 lets the index choose (8,192, or 16,384
        from 1,024 lists up).
    max_iters: mini-batch iterations of each k-means run, all of which run; 100 when None.
    tolerance: accepted and not used: k-means has no convergence test; 1e-6 when None.
    max_memory: accepted and not used; 0 when None.

The index must hold at least 10,000 items, and at least twice n_lists: the items stored now,
which get_num_vectors() can exceed (it also counts deleted items and every earlier upsert of
an identifier). With fewer than 10,000 it returns without training (logging a warning):
is_trained() stays False.
IVFFLAT and IVFSQ indexes may be trained again; IVF and IVFPQ indexes train once.

Raises:
    TypeError: a negative or non-integer count.
    ValueError: invalid parameters for this index, or fewer items than twice n_lists.
    RuntimeError: an IVF or IVFPQ index trained before, the index is not connected, or a
        store fails.

Example:
    >>> index.train(n_lists=256)
)";

// pybind11 converts the arguments before this runs, so a negative or non-integer count raises
// TypeError without touching the index.
void Train(IndexHandle& handle, std::optional<uint64_t> n_lists, std::optional<uint64_t> batch_size,
           std::optional<uint64_t> max_iters, std::optional<double> tolerance, std::optional<uint64_t> max_memory) {
  TrainingConfig config;
  // None and an explicit 0 end up the same here, as for n_lists and max_memory. For max_iters and
  // tolerance they differ: None becomes 100 or 1e-6, while a given 0 is passed on as 0.
  config.batch_size = batch_size.value_or(0);
  config.max_iters = max_iters.value_or(100);
  config.tolerance = tolerance.value_or(1e-6);
  config.max_memory = max_memory.value_or(0);
  config.n_lists = n_lists.value_or(0);
  // The GIL goes before the index lock is awaited: a thread waiting with the GIL held would stall
  // every other Python thread, including one that needs the GIL to finish and free the lock.
  // Locals are destroyed in reverse order, so the lock is released before the GIL is taken back.
  // No Python object may be touched from here on.
  GilFreeCall call;
  auto lock = LockIndex(handle);
  handle.index->TrainIndex(config);
}

}  // namespace

void DefineTrain(IndexClass& index) {
  // The BindingCall guard encloses the whole of Train, so it is built before the GIL is released
  // and destroyed after it is held again.
  index.def("train", &Train, "n_lists"_a = py::none(), "batch_size"_a = py::none(), "max_iters"_a = py::none(),
            "tolerance"_a = py::none(), "max_memory"_a = py::none(), py::call_guard<BindingCall>(), kTrainDoc);
}

}  // namespace zelvor::python
