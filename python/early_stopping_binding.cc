// The library's early-stopping record, for the Python callback.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

#include "bindings.h"
#include "quorvel/boosting/early_stopping.h"

namespace py = pybind11;

namespace quorvel::python {

// EarlyStopping is bound by value with the default holder, so pickling and copying work on the
// whole record.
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
                             "Iterations since the best one.")
      // Callbacks are copied and pickled with their record (deepcopy, joblib).
      .def(py::pickle(
          [](const EarlyStopping& rule) {
            // The state order is stopping_rounds, best_iteration, best_metric, stale_rounds, and
            // the loader below must read it in that order.
            return py::make_tuple(rule.StoppingRounds(), rule.BestIteration(), rule.BestMetric(),
                                  rule.StaleRounds());
          },
          [](const py::tuple& state) {
            // The length is checked before indexing; pybind11 raises std::invalid_argument as a
            // Python ValueError.
            if (state.size() != 4) throw std::invalid_argument("_EarlyStopping: state must have 4 items");
            // The four-argument constructor restores the whole record instead of starting fresh,
            // so an unpickled callback keeps its best metric and stale count; each cast raises if
            // an item has the wrong type.
            return EarlyStopping(state[0].cast<int32_t>(), state[1].cast<int32_t>(), state[2].cast<double>(),
                                 state[3].cast<int32_t>());
          }));
}

}  // namespace quorvel::python
