// The module razizozo_rezo: interpreter check, multi-phase initialisation and the module body.
//
// PYBIND11_MODULE provides the entry point PyInit_razizozo_rezo (which refuses any interpreter
// but the 3.12 it was built for), the create slot (which hands back the completed module when
// the same interpreter imports it again) and the exec slot (which runs the body below once).
#include <pybind11/pybind11.h>

#include "python/client_bindings.h"
#include "python/config_bindings.h"
#include "python/gil_free_call.h"
#include "python/index_handle.h"
#include "python/json_cache.h"
#include "python/working_directory.h"
#include "remote_storage/remote_storage.h"

namespace py = pybind11;

PYBIND11_MODULE(razizozo_rezo, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Pybind11 bindings for DadiriRE";
  // Before any Client can name a remote location.
  zelvor_encrypted_index::RegisterRemoteStoreKinds();
  zelvor::python::FillJsonCache();
  // After the json cache's exit hook, so it runs first: calls it waits for may still use json.
  zelvor::python::RegisterGilFreeCallHooks();
  // An upsert or deletion waiting in the library for a training of its index lets other
  // Python threads run meanwhile.
  zelvor::SetWriterLockWait(&zelvor::python::WaitForWritersWithoutGil);
  m.def(
      "set_working_dir", [](const std::string& directory) { zelvor::python::WorkingDirectory() = directory; },
      "Sets the working directory for the DadiriRE client.");
  zelvor::python::RegisterConfigClasses(m);
  // Both classes exist before either gets methods, so each signature names the other.
  zelvor::python::ClientClass client(m, "Client");
  zelvor::python::IndexClass index(m, "EncryptedIndex",
                                  py::custom_type_setup(&zelvor::python::LetCollectorSeeTheClient));
  zelvor::python::DefineClientMethods(client);
  zelvor::python::DefineIndexMethods(index);
}
