#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/data/dataset.h"

namespace quorvel::python {

// The Python Dataset class is quorvel::Dataset itself, held by
// std::shared_ptr<quorvel::Dataset>, so a binding parameter of that type
// accepts a Python Dataset directly. This helper does the same cast by hand;
// it throws pybind11::cast_error for any other object.
std::shared_ptr<Dataset> DatasetOf(pybind11::handle obj);

// A feature matrix is exactly two-dimensional: ValueError above that, and the
// array axis IndexError below (shape(1) of a one-dimensional array).
void RequireMatrix(const pybind11::array& X);

// Dataset.build: checks the inputs, then bins X with mappers fitted to it,
// or with `mappers` when given (a model's).
std::shared_ptr<Dataset> BuildDataset(const pybind11::array& X_in, const pybind11::array& y_in,
                                      const pybind11::object& weights, const pybind11::object& groups,
                                      const std::map<std::string, std::string>& params,
                                      const pybind11::object& categorical_features,
                                      const std::vector<BinMapper>* mappers = nullptr);

}  // namespace quorvel::python
