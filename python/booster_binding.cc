#include "bindings.h"

namespace py = pybind11;

namespace quorvel::python {

void RegisterBooster(py::module_& m) { (void)m; }

}  // namespace quorvel::python
