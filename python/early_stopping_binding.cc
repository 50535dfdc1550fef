// The library's early-stopping record, for the Python callback.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "bindings.h"
#include "quorvel/boosting/early_stopping.h"

namespace py = pybind11;

namespace quorvel::python {

void RegisterEarlyStopping(py::module_& m) {
  py::class_<EarlyStopping>(
      m, "_EarlyStopping",
      "The training loop's early-stopping rule: the best metric so far (lower is better) and the "
      "iterations since it improved by more than 1e-8.")
      .def(py::init<int32_t>(), py::arg("stopping_rounds"),
           "stopping_rounds < 1 never stops; the best iteration is tracked anyway.")
      .def("update", &EarlyStopping::Update, py::arg("iteration"), py::arg("metric"),
           "Record a 1-based iteration's metric; True once stopping_rounds iterations in a row have "
           "not improved on the best.")
      .def_property_readonly("best_iteration", &EarlyStopping::BestIteration,
                             "1-based iteration of the best metric; 0 before the first update.")
      .def_property_readonly("best_metric", &EarlyStopping::BestMetric)
      .def_property_readonly("stale_rounds", &EarlyStopping::StaleRounds,
                             "Iterations since the best one.");
}

}  // namespace quorvel::python
