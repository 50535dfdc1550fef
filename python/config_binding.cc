/*
 * Exposes the training parameter struct Config to Python with one read/write property per
 * non-alias entry of the parameter table. The names in kFirstProperties are bound first, in their
 * listed order, and the remaining table entries follow in table order, skipping any name already
 * bound. BindProperty and FieldValue both switch on the entry's type tag to choose the matching
 * typed member pointer: one binds a getter and setter, the other reads a value into a Python
 * object. Parameters() uses FieldValue on a default-constructed Config to describe every key with
 * its default. Neither the setters nor from_dict validate values.
 */
#include <pybind11/stl.h>

#include <cstddef>
#include <map>
#include <string>

#include "bindings.h"
#include "quorvel/config/config.h"
#include "quorvel/config/parameter_table.h"

namespace py = pybind11;

namespace quorvel::python {
namespace {

// The properties bound before every field was, in the order they had; the
// other fields follow in field order.
const char* const kFirstProperties[] = {
    "objective", "num_class", "num_iterations", "learning_rate", "tier", "num_tokens", "num_heads",
    "attention_mode", "d_attn", "eta_attn", "attn_mask", "token_num_leaves", "gate_num_leaves",
    "inner_refit_steps", "min_data_in_leaf", "lambda_v", "lambda_q", "lambda_k", "lambda_z", "lambda_ent",
    "lambda_div", "max_bin", "early_stopping_rounds", "num_threads", "seed", "max_cat_to_onehot",
    "min_data_per_group", "cat_smooth", "max_cat_threshold",
};

// A read/write property on the field, without validation.
template <typename T>
void BindField(py::class_<Config>& cls, const Parameter& key, T Config::*field) {
  // Each lambda captures its own member pointer by value, so every property reads and writes only
  // its own field; the setter stores whatever pybind11 casts to T.
  cls.def_property(
      key.name, [field](const Config& c) { return c.*field; }, [field](Config& c, T v) { c.*field = v; },
      key.doc);
}

// Only the member of FieldRef that matches f.type is read; a type tag outside the five cases binds
// no property.
void BindProperty(py::class_<Config>& cls, const Parameter& key) {
  const FieldRef& f = key.field;
  switch (f.type) {
    case ParamType::kInt32: BindField(cls, key, f.i32); break;
    case ParamType::kDouble: BindField(cls, key, f.f64); break;
    case ParamType::kUInt64: BindField(cls, key, f.u64); break;
    case ParamType::kBool: BindField(cls, key, f.flag); break;
    case ParamType::kString: BindField(cls, key, f.str); break;
  }
}

// Integer kinds become Python int, including uint64 values above the int64 range, since Python
// ints are unbounded.
py::object FieldValue(const Parameter& key, const Config& config) {
  const FieldRef& f = key.field;
  switch (f.type) {
    case ParamType::kInt32: return py::int_(config.*f.i32);
    case ParamType::kDouble: return py::float_(config.*f.f64);
    case ParamType::kUInt64: return py::int_(config.*f.u64);
    case ParamType::kBool: return py::bool_(config.*f.flag);
    case ParamType::kString: return py::str(config.*f.str);
  }
  // Reached only when the type tag is none of the five cases handled above.
  return py::none();
}

py::list Parameters() {
  // Defaults come from the struct's own initializers, so the "default" column always matches what
  // Config() holds.
  const Config defaults;
  std::size_t count = 0;
  const Parameter* table = ParameterTable(&count);
  py::list out;
  for (std::size_t i = 0; i < count; ++i) {
    const Parameter& key = table[i];
    // Alias entries get no row of their own.
    if (key.alias_of != nullptr) continue;
    py::dict row;
    row["name"] = key.name;
    row["type"] = Name(key.field.type);
    row["default"] = FieldValue(key, defaults);
    row["aliases"] = AliasesOf(key);
    const std::string allowed = AllowedText(key);
    // An empty allowed-text string is reported as None rather than as ''.
    row["range"] = allowed.empty() ? py::object(py::none()) : py::object(py::str(allowed));
    const auto values = AllowedValues(key);
    row["values"] = values.empty() ? py::object(py::none()) : py::object(py::cast(values));
    row["doc"] = key.doc;
    out.append(row);
  }
  return out;
}

}  // namespace

void RegisterConfig(py::module_& m) {
  py::class_<Config> cls(m, "Config", "Training parameters, as parsed from a parameter dictionary.");
  cls.def(py::init<>());
  // FindParameter's result is dereferenced, so every name in kFirstProperties must be present in
  // the table.
  for (const char* name : kFirstProperties) BindProperty(cls, *FindParameter(name));
  std::size_t count = 0;
  const Parameter* table = ParameterTable(&count);
  for (std::size_t i = 0; i < count; ++i) {
    const Parameter& key = table[i];
    // The hasattr test keeps the properties bound above from being rebound here, so they stay in
    // their earlier position.
    if (key.alias_of != nullptr || py::hasattr(cls, key.name)) continue;
    BindProperty(cls, key);
  }
  // Wraps Config::FromMap; the values arrive as strings and are parsed without range checks.
  cls.def_static(
      "from_dict",
      [](const std::map<std::string, std::string>& params) { return Config::FromMap(params); },
      py::arg("params"), "Parse a dict of str to str without validating it.");
  cls.def_static("parameters", &Parameters,
                 "Every key, in field order: a dict of name, type (int32, double, uint64, bool or string), "
                 "default, aliases, range (allowed values as text, or None), values (the allowed values of "
                 "a key that takes a few, or None) and doc.");
}

}  // namespace quorvel::python
