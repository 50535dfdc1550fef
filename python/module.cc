#include <pybind11/pybind11.h>

#include "bindings.h"

// pybind11's module entry refuses to load into an interpreter whose version
// differs from the one it was compiled for (any of 3.10 to 3.13) with ImportError.
PYBIND11_MODULE(_quorvel, m) {
  m.doc() = "Quorvel: Attentive GBDT Python bindings";
  quorvel::python::RegisterConfig(m);
  quorvel::python::RegisterDataset(m);
  quorvel::python::RegisterBooster(m);
  quorvel::python::RegisterEarlyStopping(m);
  quorvel::python::RegisterCollective(m);
}
