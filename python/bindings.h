#pragma once

#include <pybind11/pybind11.h>

namespace quorvel::python {

// One registration function per Python class, called in this order.
void RegisterConfig(pybind11::module_& m);
void RegisterDataset(pybind11::module_& m);
void RegisterBooster(pybind11::module_& m);
void RegisterEarlyStopping(pybind11::module_& m);
void RegisterCollective(pybind11::module_& m);

}  // namespace quorvel::python
