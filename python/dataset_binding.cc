#include "dataset_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "bindings.h"
#include "quorvel/config/config.h"

namespace py = pybind11;

namespace quorvel::python {
namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Int32Array = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// Rows, weights and groups as the library reads them, copied while the
// interpreter lock is held.
struct RowInputs {
  std::vector<float> weights;
  bool has_weights = false;
  std::vector<int32_t> group_sizes;
  bool has_groups = false;

  const float* WeightsOrNull() const { return has_weights ? weights.data() : nullptr; }
  const int32_t* GroupsOrNull() const { return has_groups ? group_sizes.data() : nullptr; }
  int32_t NumGroups() const { return static_cast<int32_t>(group_sizes.size()); }
};

int32_t CheckedCount(py::ssize_t count, const char* what) {
  if (count > std::numeric_limits<int32_t>::max()) {
    throw py::value_error(std::string(what) + " is too large: " + std::to_string(count));
  }
  return static_cast<int32_t>(count);
}

RowInputs ConvertRowInputs(const py::object& weights, const py::object& groups) {
  RowInputs inputs;
  if (!weights.is_none()) {
    FloatArray converted(weights);  // NumPy's own error if it cannot be cast
    inputs.weights.assign(converted.data(), converted.data() + converted.size());
    inputs.has_weights = true;
  }
  if (!groups.is_none()) {
    Int32Array converted(groups);
    CheckedCount(converted.size(), "groups");
    inputs.group_sizes.assign(converted.data(), converted.data() + converted.size());
    inputs.has_groups = true;
  }
  return inputs;
}

// The library reads n labels, n weights and n * m matrix values: shorter
// arrays are refused here rather than read past their end.
void CheckLengths(const FloatArray& X, const FloatArray& y, const RowInputs& inputs,
                  int32_t num_data, int32_t num_features) {
  const auto too_short = [num_data](const char* name, py::ssize_t length) {
    return py::value_error(std::string(name) + " has " + std::to_string(length) +
                           " elements but X has " + std::to_string(num_data) + " rows");
  };
  if (y.size() < num_data) throw too_short("y", y.size());
  if (inputs.has_weights && static_cast<py::ssize_t>(inputs.weights.size()) < num_data) {
    throw too_short("weights", static_cast<py::ssize_t>(inputs.weights.size()));
  }
  const py::ssize_t cells = static_cast<py::ssize_t>(num_data) * num_features;
  if (X.size() < cells) {
    throw py::value_error("X has " + std::to_string(X.size()) + " values but " +
                          std::to_string(num_data) + " rows x " + std::to_string(num_features) +
                          " features need " + std::to_string(cells));
  }
}

std::shared_ptr<Dataset> BuildDataset(const py::array& X_in, const py::array& y_in,
                                      const py::object& weights, const py::object& groups,
                                      const std::map<std::string, std::string>& params) {
  FloatArray X(X_in);
  FloatArray y(y_in);
  const Config config = Config::FromMap(params);
  const int32_t num_data = CheckedCount(X.shape(0), "X rows");
  const int32_t num_features = CheckedCount(X.shape(1), "X columns");
  const RowInputs inputs = ConvertRowInputs(weights, groups);
  CheckLengths(X, y, inputs, num_data, num_features);

  std::unique_ptr<Dataset> dataset;
  {
    py::gil_scoped_release release;
    dataset = Dataset::Build(X.data(), num_data, num_features, y.data(), inputs.WeightsOrNull(),
                             inputs.GroupsOrNull(), inputs.NumGroups(), config);
  }
  return std::shared_ptr<Dataset>(std::move(dataset));
}

std::shared_ptr<Dataset> BuildDatasetLike(const std::shared_ptr<Dataset>& reference,
                                          const py::array& X_in, const py::array& y_in,
                                          const py::object& weights, const py::object& groups) {
  FloatArray X(X_in);
  FloatArray y(y_in);
  const int32_t num_data = CheckedCount(X.shape(0), "X rows");
  const RowInputs inputs = ConvertRowInputs(weights, groups);
  const py::ssize_t num_columns = X.shape(1);
  if (num_columns != reference->NumFeatures()) {
    throw py::value_error(
        "build_like: X has a different number of features than the training dataset");
  }
  CheckLengths(X, y, inputs, num_data, reference->NumFeatures());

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

std::shared_ptr<Dataset> DatasetOf(py::handle obj) { return obj.cast<std::shared_ptr<Dataset>>(); }

void RegisterDataset(py::module_& m) {
  py::class_<Dataset, std::shared_ptr<Dataset>>(m, "Dataset")
      .def_static("build", &BuildDataset, py::arg("X"), py::arg("y"),
                  py::arg("weights") = py::none(), py::arg("groups") = py::none(),
                  py::arg("params") = std::map<std::string, std::string>{})
      .def("build_like", &BuildDatasetLike, py::arg("X"), py::arg("y"),
           py::arg("weights") = py::none(), py::arg("groups") = py::none())
      .def("num_data", &Dataset::NumData)
      .def("num_features", &Dataset::NumFeatures)
      .def("token_plan", [](const Dataset& self) { return self.GetTokenPlan().token_features; },
           "Feature indices of each token, in token order.");
}

}  // namespace quorvel::python
