#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "quorvel/data/dataset.h"

namespace quorvel::python {

// The Python Dataset class is quorvel::Dataset itself, held by
// std::shared_ptr<quorvel::Dataset>, so a binding parameter of that type
// accepts a Python Dataset directly. This helper does the same cast by hand;
// it throws pybind11::cast_error for any other object.
std::shared_ptr<Dataset> DatasetOf(pybind11::handle obj);

}  // namespace quorvel::python
