#include "bindings.h"

namespace py = pybind11;

namespace quorvel::python {

void RegisterDataset(py::module_& m) { (void)m; }

}  // namespace quorvel::python
