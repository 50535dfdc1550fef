/*
 * Turns NumPy arrays and Python objects into library Datasets. Each builder casts X and y to
 * C-contiguous float32 and runs its shape, count, weight, group and category-code checks with the
 * interpreter lock held. Weights and group sizes are copied into an owned RowInputs, and the lock
 * is released only for the library's build call. Dataset.build fits bin mappers on X (or uses
 * given ones), build_reference fits mappers without keeping rows, and build_like bins new rows
 * with a reference dataset's mappers and categorical columns. Bad input raises ValueError, or
 * NumPy's own error when an object cannot become an array.
 */
#include "dataset_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "bindings.h"
#include "quorvel/config/config.h"
#include "quorvel/data/category_codes.h"

namespace py = pybind11;

namespace quorvel::python {
namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Int32Array = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// Rows, weights and groups as the library reads them, copied while the
// interpreter lock is held.
struct RowInputs {
  std::vector<float> weights;
  // Separates "no weights given" (None) from a given array; only a given array produces a pointer
  // for the library.
  bool has_weights = false;
  std::vector<int32_t> group_sizes;
  bool has_groups = false;

  // nullptr tells the library that no weights were supplied.
  const float* WeightsOrNull() const { return has_weights ? weights.data() : nullptr; }
  const int32_t* GroupsOrNull() const { return has_groups ? group_sizes.data() : nullptr; }
  // The cast cannot overflow: GroupSizes already passed the group count through CheckedCount. With
  // no groups this returns 0.
  int32_t NumGroups() const { return static_cast<int32_t>(group_sizes.size()); }
};

// Rejects counts above INT32_MAX instead of letting the cast wrap; for example, 2147483648 rows
// raises "X rows is too large: 2147483648".
int32_t CheckedCount(py::ssize_t count, const char* what) {
  if (count > std::numeric_limits<int32_t>::max()) {
    throw py::value_error(std::string(what) + " is too large: " + std::to_string(count));
  }
  return static_cast<int32_t>(count);
}

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Checks only the number of dimensions; lengths are compared in CheckLengths.
void RequireVector(const py::array& values, const char* name) {
  if (values.ndim() != 1) {
    throw py::value_error(std::string(name) + " must be one-dimensional, got " +
                          std::to_string(values.ndim()) + " dimensions");
  }
}

// Group sizes arrive as any numeric array: each must be a whole number that
// fits 32 bits, never truncated (2.9) or wrapped (2^32 + 5).
std::vector<int32_t> GroupSizes(const py::object& groups) {
  // NumPy's own error for what it cannot turn into an array.
  const py::array raw = py::module_::import("numpy").attr("asarray")(groups);
  // The dtype kind chooses the reading path: 'i' and 'u' integers are read at full width, and
  // every other kind (float, bool, and so on) goes through double.
  const char kind = raw.dtype().kind();
  RequireVector(raw, "groups");
  // The return value is discarded; the call is made only so that too many groups raise ValueError.
  CheckedCount(raw.size(), "groups");
  std::vector<int32_t> sizes(static_cast<size_t>(raw.size()));
  if (kind != 'i' && kind != 'u') {
    const DoubleArray values(raw);  // NumPy's own error for text that is no number
    for (size_t g = 0; g < sizes.size(); ++g) {
      const double size = values.data()[g];
      // Written as a negation so NaN fails too, since every NaN comparison is false; 2.9 fails
      // because trunc gives 2.0, and inf fails the upper bound.
      if (!(size == std::trunc(size) && size >= std::numeric_limits<int32_t>::min() &&
            size <= std::numeric_limits<int32_t>::max())) {
        std::ostringstream msg;
        msg << "groups[" << g << "] = " << size << " is not a whole number in the 32-bit range";
        throw py::value_error(msg.str());
      }
      sizes[g] = static_cast<int32_t>(size);
    }
  } else {
    // Wide integers are read as themselves, not through a double that rounds them.
    const auto check = [&sizes](const auto* values) {
      for (size_t g = 0; g < sizes.size(); ++g) {
        const auto size = values[g];
        // Accepts INT32_MIN through INT32_MAX. For uint64 the size < 0 branch never holds, so only
        // the upper bound applies; 2^32 + 5 exceeds INT32_MAX and raises.
        if (size > std::numeric_limits<int32_t>::max() ||
            (size < 0 && static_cast<int64_t>(size) < std::numeric_limits<int32_t>::min())) {
          throw py::value_error("groups[" + std::to_string(g) + "] = " + std::to_string(size) +
                                " is not a whole number in the 32-bit range");
        }
        sizes[g] = static_cast<int32_t>(size);
      }
    };
    // Unsigned input is read as uint64 so that values above INT64_MAX are not reinterpreted as
    // negative numbers.
    if (kind == 'u') {
      check(py::array_t<uint64_t, py::array::c_style | py::array::forcecast>(raw).data());
    } else {
      check(py::array_t<int64_t, py::array::c_style | py::array::forcecast>(raw).data());
    }
  }
  return sizes;
}

RowInputs ConvertRowInputs(const py::object& weights, const py::object& groups) {
  RowInputs inputs;
  if (!weights.is_none()) {
    // forcecast converts float64 or integer weights into a float32 copy.
    FloatArray converted(weights);  // NumPy's own error if it cannot be cast
    RequireVector(converted, "weights");
    // Copied into owned memory while the lock is held, so the build can later read it after the
    // lock is released.
    inputs.weights.assign(converted.data(), converted.data() + converted.size());
    inputs.has_weights = true;
  }
  if (!groups.is_none()) {
    inputs.group_sizes = GroupSizes(groups);
    inputs.has_groups = true;
  }
  return inputs;
}

// One label and one weight per row of X: shorter arrays would be read past
// their end, longer ones or a 2-D y mean the rows do not line up.
void CheckLengths(const FloatArray& y, const RowInputs& inputs, int32_t num_data) {
  // Returns the exception rather than throwing it, so each caller decides whether to throw.
  const auto mismatch = [num_data](const char* name, py::ssize_t length) {
    return py::value_error(std::string(name) + " has " + std::to_string(length) +
                           " elements but X has " + std::to_string(num_data) + " rows");
  };
  RequireVector(y, "y");
  // Example: X with 100 rows and y with 99 elements raises "y has 99 elements but X has 100 rows".
  if (y.size() != num_data) throw mismatch("y", y.size());
  // Group sizes are not compared with the row count here.
  if (inputs.has_weights && static_cast<py::ssize_t>(inputs.weights.size()) != num_data) {
    throw mismatch("weights", static_cast<py::ssize_t>(inputs.weights.size()));
  }
}

// Column indices of `categorical_features` (None for none), each in range.
std::vector<int32_t> ConvertCategoricalFeatures(const py::object& categorical_features,
                                                int32_t num_features) {
  std::vector<int32_t> columns;
  if (categorical_features.is_none()) return columns;
  // Accepts any iterable, such as a list, tuple or NumPy array of indices.
  for (const py::handle item : py::iter(categorical_features)) {
    // bool is rejected explicitly because it passes the index check, so True would otherwise be
    // read as column 1; floats such as 1.0 fail PyIndex_Check.
    if (py::isinstance<py::bool_>(item) || !PyIndex_Check(item.ptr())) {
      throw py::value_error("categorical_features must hold column indices, got " +
                            py::repr(item).cast<std::string>());
    }
    // With a null exception type, out-of-range integers are clipped to the ssize_t limits rather
    // than raising, and the range check below then rejects them.
    const py::ssize_t column = PyNumber_AsSsize_t(item.ptr(), nullptr);
    // -1 is a valid result, so only a pending Python error marks a failure.
    if (column == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Negative indices are rejected, not counted from the end: -1 raises instead of meaning the
    // last column.
    if (column < 0 || column >= num_features) {
      throw py::value_error("categorical_features: column " + std::to_string(column) +
                            " is out of range for X with " + std::to_string(num_features) +
                            " columns");
    }
    // Duplicates and the caller's order are kept as given.
    columns.push_back(static_cast<int32_t>(column));
  }
  return columns;
}

// Raises ValueError naming the first column and value that is not a category code.
void CheckCategoryCodes(const FloatArray& X, int32_t num_data, int32_t num_features,
                        const std::vector<int32_t>& columns) {
  for (const int32_t f : columns) {
    std::string problem;
    {
      // The scan of each column runs without the lock; the message is thrown only after the lock
      // is reacquired at the end of the block.
      py::gil_scoped_release release;
      problem = CategoryCodeProblem(X.data(), num_data, num_features, f);
    }
    // Checking stops at the first column that reports a problem.
    if (!problem.empty()) throw py::value_error(problem);
  }
}

// Returned in ascending column order.
std::vector<int32_t> CategoricalColumns(const Dataset& dataset) {
  std::vector<int32_t> columns;
  for (int32_t f = 0; f < dataset.NumFeatures(); ++f) {
    if (dataset.IsCategorical(f)) columns.push_back(f);
  }
  return columns;
}

// Bound as a method, so reference is the Python Dataset it is called on.
std::shared_ptr<Dataset> BuildDatasetLike(const std::shared_ptr<Dataset>& reference,
                                          const py::array& X_in, const py::array& y_in,
                                          const py::object& weights, const py::object& groups) {
  FloatArray X(X_in);
  FloatArray y(y_in);
  const int32_t num_data = CheckedCount(X.shape(0), "X rows");
  // Runs before RequireMatrix, so a bad weights or groups argument is reported before a bad X
  // shape.
  const RowInputs inputs = ConvertRowInputs(weights, groups);
  const py::ssize_t num_columns = X.shape(1);
  RequireMatrix(X);
  // Only the column count is compared; for example, X with 9 columns against a reference with 10
  // raises.
  if (num_columns != reference->NumFeatures()) {
    throw py::value_error(
        "build_like: X has a different number of features than the training dataset");
  }
  CheckLengths(y, inputs, num_data);
  // The categorical columns come from the reference, so the new rows are checked against the same
  // columns it was built with.
  CheckCategoryCodes(X, num_data, reference->NumFeatures(), CategoricalColumns(*reference));

  std::unique_ptr<Dataset> dataset;
  {
    py::gil_scoped_release release;
    // The new dataset holds the reference, whose mappers it bins with.
    dataset = Dataset::BuildLike(std::shared_ptr<const Dataset>(reference), X.data(), num_data,
                                 y.data(), inputs.WeightsOrNull(), inputs.GroupsOrNull(),
                                 inputs.NumGroups());
  }
  return std::shared_ptr<Dataset>(std::move(dataset));
}

}  // namespace

std::shared_ptr<Dataset> BuildDataset(const py::array& X_in, const py::array& y_in,
                                      const py::object& weights, const py::object& groups,
                                      const std::map<std::string, std::string>& params,
                                      const py::object& categorical_features,
                                      const std::vector<BinMapper>* mappers) {
  // forcecast makes float32 C-contiguous copies when needed, so X.data() can be read as a dense
  // row-major buffer.
  FloatArray X(X_in);
  FloatArray y(y_in);
  // Parsed before any array check, so a parameter error is raised before a shape error.
  const Config config = Config::FromMap(params);
  const int32_t num_data = CheckedCount(X.shape(0), "X rows");
  // Taking shape(1) here already raises the axis IndexError for a one-dimensional X, before
  // RequireMatrix runs.
  const int32_t num_features = CheckedCount(X.shape(1), "X columns");
  RequireMatrix(X);
  const RowInputs inputs = ConvertRowInputs(weights, groups);
  CheckLengths(y, inputs, num_data);
  const std::vector<int32_t> categorical = ConvertCategoricalFeatures(categorical_features, num_features);
  CheckCategoryCodes(X, num_data, num_features, categorical);

  std::unique_ptr<Dataset> dataset;
  {
    py::gil_scoped_release release;
    // A null mappers pointer makes the library fit mappers on X; a non-null one, such as a
    // model's, bins X with those instead.
    dataset = Dataset::Build(X.data(), num_data, num_features, y.data(), inputs.WeightsOrNull(),
                             inputs.GroupsOrNull(), inputs.NumGroups(), config, categorical, mappers);
  }
  return std::shared_ptr<Dataset>(std::move(dataset));
}

std::shared_ptr<Dataset> DatasetOf(py::handle obj) { return obj.cast<std::shared_ptr<Dataset>>(); }

void RequireMatrix(const py::array& X) {
  // Called for its side effect: with fewer than two dimensions it raises the axis IndexError
  // before the ndim message below can.
  X.shape(1);  // the array axis IndexError when X has fewer than two dimensions
  if (X.ndim() != 2) {
    throw py::value_error("X must be two-dimensional, got " + std::to_string(X.ndim()) + " dimensions");
  }
}

void RegisterDataset(py::module_& m) {
  py::class_<Dataset, std::shared_ptr<Dataset>>(m, "Dataset")
      .def_static("build",
                  [](const py::array& X, const py::array& y, const py::object& weights, const py::object& groups,
                     const std::map<std::string, std::string>& params, const py::object& categorical_features) {
                    // Python callers never pass mappers, so this path always fits new mappers on
                    // X.
                    return BuildDataset(X, y, weights, groups, params, categorical_features);
                  },
                  py::arg("X"), py::arg("y"),
                  py::arg("weights") = py::none(), py::arg("groups") = py::none(),
                  py::arg("params") = std::map<std::string, std::string>{}, py::kw_only(),
                  py::arg("categorical_features") = py::none())
      .def_static("build_reference",
                  [](const py::array& X_in, const std::map<std::string, std::string>& params,
                     const py::object& categorical_features) {
                    // Takes no y, weights or groups, so only X's shape and the category codes are
                    // checked.
                    FloatArray X(X_in);
                    // Checked before the counts here, unlike BuildDataset, so a one-dimensional X
                    // raises from RequireMatrix.
                    RequireMatrix(X);
                    const Config config = Config::FromMap(params);
                    const int32_t num_data = CheckedCount(X.shape(0), "X rows");
                    const int32_t num_features = CheckedCount(X.shape(1), "X columns");
                    const std::vector<int32_t> categorical =
                        ConvertCategoricalFeatures(categorical_features, num_features);
                    CheckCategoryCodes(X, num_data, num_features, categorical);
                    std::unique_ptr<Dataset> dataset;
                    {
                      py::gil_scoped_release release;
                      // The result has no rows; build_like on it bins other arrays with the
                      // mappers fitted here.
                      dataset = Dataset::BuildReference(X.data(), num_data, num_features, config, categorical);
                    }
                    return std::shared_ptr<Dataset>(std::move(dataset));
                  },
                  py::arg("X"), py::arg("params") = std::map<std::string, std::string>{}, py::kw_only(),
                  py::arg("categorical_features") = py::none(),
                  "The bin mappers and token plan `build` would fit on X, without its rows: a "
                  "dataset of no rows to `build_like` others from.")
      .def("build_like", &BuildDatasetLike, py::arg("X"), py::arg("y"),
           py::arg("weights") = py::none(), py::arg("groups") = py::none())
      .def("num_data", &Dataset::NumData)
      .def("num_features", &Dataset::NumFeatures)
      .def("token_plan", [](const Dataset& self) { return self.GetTokenPlan().token_features; },
           "Feature indices of each token, in token order.")
      .def("categorical_features", [](const Dataset& dataset) { return CategoricalColumns(dataset); });
}

}  // namespace quorvel::python
