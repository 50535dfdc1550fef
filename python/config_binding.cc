#include <pybind11/stl.h>

#include <map>
#include <string>

#include "bindings.h"
#include "quorvel/config/config.h"

namespace py = pybind11;

namespace quorvel::python {

void RegisterConfig(py::module_& m) {
  py::class_<Config>(m, "Config", "Training parameters, as parsed from a parameter dictionary.")
      .def(py::init<>())
      .def_readwrite("objective", &Config::objective)
      .def_readwrite("num_class", &Config::num_class)
      .def_readwrite("num_iterations", &Config::num_iterations)
      .def_readwrite("learning_rate", &Config::learning_rate)
      .def_readwrite("tier", &Config::tier)
      .def_readwrite("num_tokens", &Config::num_tokens)
      .def_readwrite("num_heads", &Config::num_heads)
      .def_readwrite("attention_mode", &Config::attention_mode)
      .def_readwrite("d_attn", &Config::d_attn)
      .def_readwrite("eta_attn", &Config::eta_attn)
      .def_readwrite("attn_mask", &Config::attn_mask)
      .def_readwrite("token_num_leaves", &Config::token_num_leaves)
      .def_readwrite("gate_num_leaves", &Config::gate_num_leaves)
      .def_readwrite("inner_refit_steps", &Config::inner_refit_steps)
      .def_readwrite("min_data_in_leaf", &Config::min_data_in_leaf)
      .def_readwrite("lambda_v", &Config::lambda_v)
      .def_readwrite("lambda_q", &Config::lambda_q)
      .def_readwrite("lambda_k", &Config::lambda_k)
      .def_readwrite("lambda_z", &Config::lambda_z)
      .def_readwrite("lambda_ent", &Config::lambda_ent)
      .def_readwrite("lambda_div", &Config::lambda_div)
      .def_readwrite("max_bin", &Config::max_bin)
      .def_readwrite("early_stopping_rounds", &Config::early_stopping_rounds)
      .def_readwrite("num_threads", &Config::num_threads)
      .def_readwrite("seed", &Config::seed)
      .def_readwrite("max_cat_to_onehot", &Config::max_cat_to_onehot)
      .def_readwrite("min_data_per_group", &Config::min_data_per_group)
      .def_readwrite("cat_smooth", &Config::cat_smooth)
      .def_readwrite("max_cat_threshold", &Config::max_cat_threshold)
      .def_static(
          "from_dict",
          [](const std::map<std::string, std::string>& params) { return Config::FromMap(params); },
          py::arg("params"), "Parse a dict of str to str without validating it.");
}

}  // namespace quorvel::python
