#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>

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

}  // namespace quorvel::python
