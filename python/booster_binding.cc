/*
 * Wraps the library booster as the Python class Booster, which RegisterBooster registers with its
 * methods. Each PyBooster pairs the booster with a writer-preferring reader/writer lock. Queries
 * and predictions take it shared; training, the setters and model loading take it exclusively, and
 * every wait for it happens with the interpreter lock released. A prediction converts X with
 * ToRows, runs through PredictInPieces, which calls the booster a piece of rows at a time and
 * checks for pending signals between pieces, and is then shaped by ScoresArray or by the method's
 * own array. Training, custom objectives and custom metrics call into Python by taking the
 * interpreter lock again from the training thread, and an error a signal handler raises is
 * rethrown only after the booster lock is released.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bindings.h"
#include "dataset_binding.h"
#include "quorvel/boosting/booster.h"
#include "quorvel/distributed/tcp_collective.h"
#include "quorvel/common/writer_preferring_lock.h"
#include "quorvel/config/config.h"
#include "quorvel/common/errors.h"
#include "quorvel/common/log.h"
#include "quorvel/common/parallel.h"
#include "quorvel/data/dataset.h"
#include "quorvel/io/checkpoint_file.h"
#include "quorvel/io/serializer.h"
#include "quorvel/model/feature_importance.h"
#include "quorvel/objective/callback_objective.h"
#include "quorvel/objective/output_transform.h"

namespace py = pybind11;

namespace quorvel::python {

namespace {

using FloatMatrix = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The Python object: the library booster plus a reader/writer lock, so that
// predictions may overlap while train, add_valid and load_model wait for
// them and exclude them; a waiting writer holds back new predictions.
struct PyBooster {
  // Set only when a PyBooster is built (constructor, FromModel, truncated, sliced); the methods
  // below change the model inside it but never replace the pointer.
  std::unique_ptr<Booster> booster;
  // Taken shared by queries and predictions and exclusively by train, the setters, count_covers
  // and load_model.
  WriterPreferringLock mutex;
};

// Waits for the booster lock with the interpreter lock released: no thread
// then ever holds the interpreter lock while waiting for a booster.
std::shared_lock<WriterPreferringLock> ReadLock(PyBooster& self) {
  py::gil_scoped_release release;
  // The lock is returned while `release` is still alive; `release` is destroyed on return, so the
  // caller gets the booster lock with the interpreter lock held again.
  return std::shared_lock<WriterPreferringLock>(self.mutex);
}

// Exclusive counterpart of ReadLock, with the same order: the interpreter lock is released while
// waiting and held again on return.
std::unique_lock<WriterPreferringLock> WriteLock(PyBooster& self) {
  py::gil_scoped_release release;
  return std::unique_lock<WriterPreferringLock>(self.mutex);
}

// pybind11 binds None to a null shared_ptr, so this check is what turns a None dataset into a
// TypeError that names the argument.
std::shared_ptr<Dataset> RequireDataset(std::shared_ptr<Dataset> dataset, const char* what) {
  if (!dataset) throw py::type_error(std::string(what) + " must be a Dataset, not None");
  return dataset;
}

// A prediction matrix: row-major float32, rows x features.
struct Rows {
  // Kept as the converted NumPy array so that its buffer stays alive while pieces read from it
  // with the interpreter lock released.
  FloatMatrix data;
  int32_t count = 0;
  int32_t features = 0;
};

// Checks that X is an array before conversion, then checks it is a 2-D matrix whose dimensions fit
// the int32 counts the booster takes.
Rows ToRows(const py::object& X) {
  if (!py::isinstance<py::array>(X)) throw py::type_error("X must be a NumPy array");
  Rows rows;
  // forcecast copies X when its dtype or layout differs, so a float64 or Fortran-ordered array is
  // accepted; ensure gives a null array when conversion fails.
  rows.data = FloatMatrix::ensure(X);
  if (!rows.data) throw py::type_error("X must be a numeric NumPy array");
  RequireMatrix(rows.data);
  // shape(dim) raises IndexError naming the missing axis.
  const py::ssize_t n = rows.data.shape(0);
  const py::ssize_t m = rows.data.shape(1);
  // The booster's row and feature counts are int32: a matrix of 3,000,000,000 rows exceeds
  // 2,147,483,647 and raises ValueError here, before anything is predicted.
  if (n > std::numeric_limits<int32_t>::max() || m > std::numeric_limits<int32_t>::max())
    throw py::value_error("X has too many rows or columns: " + std::to_string(n) + " x " + std::to_string(m));
  rows.count = static_cast<int32_t>(n);
  rows.features = static_cast<int32_t>(m);
  return rows;
}

// Raw scores shaped (n,) for one output per row and (n, K) otherwise.
py::array_t<double> ScoresArray(const std::vector<double>& scores, int32_t rows, int32_t num_outputs) {
  // With 4 rows, one output gives shape (4,) and three outputs give (4, 3) holding 12 values;
  // `scores` must hold rows * num_outputs values in row order.
  py::array_t<double> out = num_outputs == 1
                                ? py::array_t<double>(std::vector<py::ssize_t>{rows})
                                : py::array_t<double>(std::vector<py::ssize_t>{rows, num_outputs});
  std::copy(scores.begin(), scores.end(), out.mutable_data());
  return out;
}

// Python runs signal handlers on its main thread only.
bool OnMainThread() {
  // Compares thread objects by identity through the threading module, so the interpreter lock must
  // be held when this is called.
  const py::module_ threading = py::module_::import("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// Rows predicted between two checks for pending signals, at the least; a
// piece gives each thread a few batches. A row's result depends on that row
// alone, so the pieces join to the bits of one call.
constexpr int32_t kInterruptRows = 1 << 15;
constexpr int32_t kInterruptRowsPerThread = 1 << 12;

// Predicts `rows` a piece at a time with the interpreter lock released and
// the booster's read lock held; `predict(first, count)` appends the piece's
// results. On the main thread, where Python runs signal handlers, pending
// signals are checked between pieces, so Ctrl-C stops a long prediction
// with KeyboardInterrupt at once.
template <class PredictPiece>
void PredictInPieces(PyBooster& self, int32_t rows, const PredictPiece& predict) {
  // Found before the interpreter lock is released, because importing threading and calling into it
  // need that lock.
  const bool main_thread = OnMainThread();
  // The Python error left by a signal handler. It is thrown only after the inner block ends, when
  // the booster lock is free and the interpreter lock is held again.
  std::optional<py::error_already_set> signal_error;
  {
    py::gil_scoped_release release;
    std::shared_lock<WriterPreferringLock> lock(self.mutex);
    // Example: with 4 threads, 4 * 4096 = 16384 is below 32768, so pieces are 32768 rows; 100000
    // rows then run as pieces at 0, 32768, 65536 and 98304, the last of 1696 rows. With 16
    // threads, pieces are 65536 rows.
    const int32_t piece =
        std::max(kInterruptRows, ResolveNumThreads(self.booster->GetConfig().num_threads) * kInterruptRowsPerThread);
    // One call even for no rows: it checks the feature count.
    for (int32_t first = 0;; first += piece) {
      predict(first, std::min(piece, rows - first));
      // Stops after the last piece before any signal check, so a call that fits in one piece never
      // takes the interpreter lock back inside the loop.
      if (piece >= rows - first) break;
      if (main_thread) {
        // The read lock stays held while the interpreter lock is taken. A writer waits with the
        // interpreter lock released, so the two locks never wait on each other.
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) {
          // Captures the pending Python error that PyErr_CheckSignals left set, and clears it from
          // the interpreter.
          signal_error.emplace();
          break;
        }
      }
    }
  }
  if (signal_error) throw *signal_error;
}

using PredictMethod = std::vector<double> (Booster::*)(const float*, int32_t, int32_t) const;

// One of the booster's row predictions, rows*K values in row order.
std::vector<double> PredictWith(PyBooster& self, const Rows& rows, PredictMethod method, int32_t* num_outputs) {
  // Receives every piece's values in row order, so the result equals what one call over all rows
  // would give.
  std::vector<double> out;
  PredictInPieces(self, rows.count, [&](int32_t first, int32_t count) {
    const float* x = rows.data.data() + static_cast<size_t>(first) * rows.features;
    // Calls the chosen booster method through the member pointer on the piece's rows only: row
    // `first` starts at offset first * features.
    const std::vector<double> piece = (self.booster.get()->*method)(x, count, rows.features);
    // num_outputs is read under the same read lock that produced the piece, so it matches the
    // model that made these values.
    if (first == 0) {
      *num_outputs = self.booster->GetModel().num_outputs;
      // Per-row width times all rows. Example: a first piece of 32768 rows giving 98304 values
      // means 3 per row, so 300000 values are reserved for 100000 rows; max(1, count) avoids
      // dividing by zero when there are no rows.
      out.reserve(piece.size() / std::max(1, count) * static_cast<size_t>(rows.count));
    }
    out.insert(out.end(), piece.begin(), piece.end());
  });
  return out;
}

py::array_t<double> Predict(PyBooster& self, const py::object& X) {
  const Rows rows = ToRows(X);
  int32_t num_outputs = 1;
  // Booster::Predict gives raw scores; the same path serves predict_mean and predict_proba with
  // other member pointers.
  const std::vector<double> scores = PredictWith(self, rows, &Booster::Predict, &num_outputs);
  return ScoresArray(scores, rows.count, num_outputs);
}

// Raw scores of the model's blocks applied to `start` (as predict shapes
// them) in place of the initial scores.
py::array_t<double> PredictFrom(PyBooster& self, const py::object& X,
                                const py::array_t<double, py::array::c_style | py::array::forcecast>& start) {
  const Rows rows = ToRows(X);
  int32_t num_outputs = 1;
  {
    // A short read lock, just for the output count, so that `start` can be checked before any
    // prediction; prediction takes the lock again.
    auto lock = ReadLock(self);
    num_outputs = self.booster->GetModel().num_outputs;
  }
  // Only the total size is checked, because forcecast gave a C-contiguous copy: for 10 rows and 3
  // outputs, `start` may be (10, 3) or flat, as long as it holds 30 values.
  if (start.size() != static_cast<py::ssize_t>(rows.count) * num_outputs) {
    throw py::value_error("predict_from: start has " + std::to_string(start.size()) + " values; expected " +
                          std::to_string(static_cast<int64_t>(rows.count) * num_outputs) + " (rows x outputs)");
  }
  std::vector<double> out;
  PredictInPieces(self, rows.count, [&](int32_t first, int32_t count) {
    const float* x = rows.data.data() + static_cast<size_t>(first) * rows.features;
    // The start scores for row `first` begin at first * num_outputs, matching the row-major rows *
    // outputs layout.
    const double* s = start.data() + static_cast<size_t>(first) * num_outputs;
    const std::vector<double> piece = self.booster->PredictFrom(x, count, rows.features, s);
    out.insert(out.end(), piece.begin(), piece.end());
  });
  return ScoresArray(out, rows.count, num_outputs);
}

py::array_t<double> PredictMean(PyBooster& self, const py::object& X) {
  const Rows rows = ToRows(X);
  int32_t num_outputs = 1;
  const std::vector<double> means = PredictWith(self, rows, &Booster::PredictMean, &num_outputs);
  return ScoresArray(means, rows.count, num_outputs);
}

py::array_t<double> PredictProba(PyBooster& self, const py::object& X) {
  const Rows rows = ToRows(X);
  int32_t num_outputs = 1;
  const std::vector<double> proba = PredictWith(self, rows, &Booster::PredictProba, &num_outputs);
  // The width comes from ProbabilityColumns rather than num_outputs; the booster's values fill the
  // array in row order.
  py::array_t<double> out(std::vector<py::ssize_t>{rows.count, ProbabilityColumns(num_outputs)});
  std::copy(proba.begin(), proba.end(), out.mutable_data());
  return out;
}

// Per-feature contributions: (n, F + 1), or (n, K, F + 1) with K outputs,
// the bias last; with `pairs`, interaction values (n, [K,] F + 1, F + 1), the
// bias in the last corner.
py::tuple PredictFeatureContrib(PyBooster& self, const Rows& rows, bool pairs) {
  // Overwritten from the model on the first piece, so a model's K outputs set the shapes below.
  int32_t num_outputs = 1;
  std::vector<double> scores, contrib;
  PredictInPieces(self, rows.count, [&](int32_t first, int32_t count) {
    const float* x = rows.data.data() + static_cast<size_t>(first) * rows.features;
    // Contribution values and raw scores come from the same piece and the same read lock, so the
    // scores returned match the contributions' model.
    const std::vector<double> piece = pairs ? self.booster->PredictInteractionContrib(x, count, rows.features)
                                            : self.booster->PredictFeatureContrib(x, count, rows.features);
    const std::vector<double> piece_scores = self.booster->Predict(x, count, rows.features);
    if (first == 0) num_outputs = self.booster->GetModel().num_outputs;
    contrib.insert(contrib.end(), piece.begin(), piece.end());
    scores.insert(scores.end(), piece_scores.begin(), piece_scores.end());
  });
  // One column per feature plus the bias column. Example: 5 rows, 3 outputs, 4 features with pairs
  // gives shape (5, 3, 5, 5); without pairs and with one output, (5, 5).
  const py::ssize_t width = rows.features + 1;
  std::vector<py::ssize_t> shape = {rows.count};
  if (num_outputs != 1) shape.push_back(num_outputs);
  shape.push_back(width);
  if (pairs) shape.push_back(width);
  py::array_t<double> values(shape);
  std::copy(contrib.begin(), contrib.end(), values.mutable_data());
  return py::make_tuple(ScoresArray(scores, rows.count, num_outputs), values);
}

py::tuple PredictContrib(PyBooster& self, const py::object& X, const std::string& kind) {
  // Kind is checked before X is converted, so a wrong kind raises ValueError even when X is also
  // invalid.
  if (kind != "token" && kind != "feature" && kind != "interaction") {
    throw py::value_error("predict_contrib: kind must be \"token\", \"feature\" or \"interaction\", got \"" +
                          kind + "\"");
  }
  const Rows rows = ToRows(X);
  // Feature and interaction kinds share PredictFeatureContrib; only "token" goes on below.
  if (kind != "token") return PredictFeatureContrib(self, rows, kind == "interaction");
  int32_t num_outputs = 1;
  int32_t num_tokens = 0;
  std::vector<double> scores;
  std::vector<float> contrib;
  PredictInPieces(self, rows.count, [&](int32_t first, int32_t count) {
    if (first == 0) {
      const Model& model = self.booster->GetModel();
      num_outputs = model.num_outputs;
      // The token count is taken from the first block; with no blocks it stays 0 and the zero
      // column below is returned.
      num_tokens = model.blocks.empty() ? 0 : model.blocks[0].num_tokens;
    }
    std::vector<float> piece_contrib;
    const float* x = rows.data.data() + static_cast<size_t>(first) * rows.features;
    // The booster fills `piece_contrib` with the piece's token weights and returns its raw scores.
    const std::vector<double> piece = self.booster->PredictContrib(x, count, rows.features, &piece_contrib);
    scores.insert(scores.end(), piece.begin(), piece.end());
    contrib.insert(contrib.end(), piece_contrib.begin(), piece_contrib.end());
  });
  // A model without blocks attends to nothing: one column of zeros.
  const int32_t columns = num_tokens > 0 ? num_tokens : 1;
  py::array_t<float> weights(std::vector<py::ssize_t>{rows.count, columns});
  float* out = weights.mutable_data();
  if (num_tokens > 0) {
    std::copy(contrib.begin(), contrib.end(), out);
  } else {
    // Every row gets a single 0.0 column, since no token weights were produced.
    std::fill(out, out + static_cast<size_t>(rows.count) * columns, 0.0f);
  }
  return py::make_tuple(ScoresArray(scores, rows.count, num_outputs), weights);
}

// The model as plain trees for export: per block its one token tree and the
// scores its leaves add, plus the bin mappers that place the thresholds.
py::dict TreeEnsemble(PyBooster& self) {
  // Held for the whole build, because `booster`, `model` and `tree` refer into the booster's
  // model.
  auto lock = ReadLock(self);
  const Booster& booster = *self.booster;
  const Model& model = booster.GetModel();
  py::list trees;
  for (size_t b = 0; b < model.blocks.size(); ++b) {
    // Only the first token tree of each block is exported; at() throws std::out_of_range, which
    // pybind11 raises as IndexError, for a block without token trees.
    const Tree& tree = model.blocks[b].token_trees.at(0);
    py::dict entry;
    entry["num_leaves"] = tree.num_leaves;
    entry["split_feature"] = tree.split_feature;
    // Copied into int32_t vectors so Python receives plain integer lists whatever element type the
    // tree stores.
    entry["threshold_bin"] = std::vector<int32_t>(tree.threshold_bin.begin(), tree.threshold_bin.end());
    entry["default_left"] = std::vector<int32_t>(tree.default_left.begin(), tree.default_left.end());
    entry["left_child"] = tree.left_child;
    entry["right_child"] = tree.right_child;
    entry["is_categorical"] = std::vector<int32_t>(tree.is_categorical.begin(), tree.is_categorical.end());
    entry["cat_mask"] = tree.cat_mask;
    // Padded with empty lists to one entry per split_feature entry, so an exporter can index
    // cat_high by node.
    std::vector<std::vector<uint64_t>> cat_high(tree.cat_high);
    cat_high.resize(tree.split_feature.size());
    entry["cat_high"] = cat_high;
    // Leaf scores are asked of the booster by block index rather than read from the tree.
    entry["leaf_scores"] = booster.LeafScores(static_cast<int32_t>(b));
    trees.append(entry);
  }
  py::list mappers;
  // One entry per bin mapper, in model order, so an exporter can look up the mapper of a split
  // feature by its index.
  for (const BinMapper& mapper : model.bin_mappers) {
    py::dict entry;
    entry["categorical"] = mapper.type == FeatureType::Categorical;
    entry["upper_bounds"] = mapper.upper_bounds;
    entry["category_bins"] = mapper.category_bins;
    mappers.append(entry);
  }
  py::dict out;
  out["num_outputs"] = model.num_outputs;
  out["init_score"] = model.init_score;
  out["objective"] = model.config.objective;
  out["trees"] = trees;
  out["bin_mappers"] = mappers;
  return out;
}

// A fresh PyBooster that no other thread can reach yet, so the booster is stored without taking
// its lock.
std::unique_ptr<PyBooster> FromModel(Model model) {
  auto self = std::make_unique<PyBooster>();
  self->booster = std::make_unique<Booster>(std::move(model));
  return self;
}

// Trains with the interpreter lock released; it is taken only for the
// callback and, on the main thread, for a check for pending signals after
// every iteration. A KeyboardInterrupt (or any exception a signal handler
// raises) leaves the blocks trained so far. Python runs signal handlers on
// the main thread only, so another thread does not wait for the lock each
// iteration for a check that would find nothing (on a busy Dask worker that
// wait stalls every rank). With a collective this booster is one rank of a
// training run across processes; a failure closes its connections so the
// other ranks fail at once too.
void Train(PyBooster& self, const py::object& callback, const std::shared_ptr<TcpCollective>& collective) {
  // Stays empty when no callback is given, and the booster then calls nothing after each
  // iteration.
  Booster::IterationCallback call;
  if (!callback.is_none()) {
    // The training thread holds the booster's write lock, so the metric name
    // is read directly, not through a locked accessor.
    const Booster& booster = *self.booster;
    // Captures `callback` and `booster` by reference; this works because `call` is used only
    // inside self.booster->Train below, while this frame is alive.
    call = [&callback, &booster](int32_t iter, const double* train_metric, const double* valid_metric) {
      py::gil_scoped_acquire acquire;
      auto value_or_none = [](const double* v) { return v ? py::object(py::float_(*v)) : py::object(py::none()); };
      const py::object result =
          callback(iter, booster.MetricName(), value_or_none(train_metric), value_or_none(valid_metric));
      // A None result, or one whose truth test is not 1, keeps training going; only a result
      // Python judges true stops it.
      return !result.is_none() && PyObject_IsTrue(result.ptr()) == 1;
    };
  }
  std::optional<py::error_already_set> signal_error;
  const bool main_thread = OnMainThread();
  {
    py::gil_scoped_release release;
    // Waits for the write lock with the interpreter lock already released, so predictions that are
    // running can finish and release their read locks.
    std::unique_lock<WriterPreferringLock> lock(self.mutex);
    // Scoped inside the lock's block, so it ends before the lock is released and before any signal
    // error is thrown.
    ScopedCollective scope(collective.get());
    try {
      // The second callable is asked after each iteration whether to stop: false off the main
      // thread or with no pending signal, true after storing the handler's error.
      self.booster->Train(call, [&signal_error, main_thread] {
        if (!main_thread) return false;
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() == 0) return false;
        signal_error.emplace();
        return true;
      });
    } catch (...) {
      // Any failure, including a Python exception from the callback, closes this rank's
      // connections before it propagates, so the other ranks see the failure.
      if (collective) collective->Close();
      throw;
    }
  }
  // Raised here, with the lock released and the interpreter lock held; the blocks trained before
  // the interrupt stay in the model.
  if (signal_error) throw *signal_error;
}

// The labels and raw scores a Python callable is given: copies, so the
// callable may keep or change them; scores shaped as ScoresArray shapes them.
py::tuple LabelsAndScores(const double* scores, int32_t n, const float* labels, int32_t num_outputs) {
  // A new float32 array of n labels, so the callable gets its own copy.
  py::array_t<float> y(n);
  std::copy(labels, labels + n, y.mutable_data());
  // The n * K raw scores for this call, in row order, copied so ScoresArray can shape them as (n,)
  // or (n, K).
  const std::vector<double> raw(scores, scores + static_cast<size_t>(n) * num_outputs);
  return py::make_tuple(y, ScoresArray(raw, n, num_outputs));
}

// Copies one array the callable returned into `out`; its size must be n * K.
void CopyValues(const py::handle& values, size_t size, const char* what, double* out) {
  // forcecast accepts any numeric dtype and shape; ensure gives a null array when the value cannot
  // be converted at all.
  const auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
  if (!array) throw py::type_error(std::string("objective: ") + what + " must be a numeric array");
  // Only the count is checked: for n = 100 rows and 3 outputs, a (100, 3) or flat array of 300
  // values is accepted.
  if (static_cast<size_t>(array.size()) != size) {
    throw py::value_error(std::string("objective: ") + what + " has " + std::to_string(array.size()) +
                          " values; expected " + std::to_string(size));
  }
  std::copy(array.data(), array.data() + size, out);
}

// Gradients from gradients(y_true, raw_score) -> (grad, hess), run with the
// interpreter lock taken for the call and the copies.
void SetObjective(PyBooster& self, const py::function& gradients, const std::vector<double>& init_score) {
  // Installs the objective with the write lock held, so it cannot change during a training run or
  // a prediction.
  auto lock = WriteLock(self);
  // The callback's output count: num_class 0 gives 1 and num_class 3 gives 3, so grad and hess
  // each hold n or 3n values.
  const int32_t num_outputs = std::max(1, self.booster->GetConfig().num_class);
  // Holds `gradients` by value, so the Python function stays referenced for as long as the
  // objective lives in the booster.
  auto call = [gradients, num_outputs](const double* scores, int32_t n, const float* labels, double* grad,
                                       double* hess) {
    py::gil_scoped_acquire acquire;
    // The (labels, scores) tuple is unpacked as the two positional arguments.
    const py::tuple result = gradients(*LabelsAndScores(scores, n, labels, num_outputs));
    if (result.size() != 2) throw py::value_error("objective must return (grad, hess)");
    const size_t size = static_cast<size_t>(n) * num_outputs;
    // Writes straight into the booster's gradient and hessian buffers; a size or type mismatch
    // raises before the buffers are used.
    CopyValues(result[0], size, "grad", grad);
    CopyValues(result[1], size, "hess", hess);
  };
  self.booster->SetCustomObjective(std::make_shared<CallbackObjective>(call, num_outputs, init_score));
}

// The metric from metric(y_true, raw_score, set, own_name, own_value) -> (name, value, higher_is_better).
void SetMetric(PyBooster& self, const py::function& metric) {
  auto lock = WriteLock(self);
  // Same output count as SetObjective, so the metric sees scores shaped as the objective does.
  const int32_t num_outputs = std::max(1, self.booster->GetConfig().num_class);
  self.booster->SetCustomMetric([metric, num_outputs](const double* scores, int32_t n, const float* labels,
                                                      int32_t set, const Booster::MetricValue& own) {
    py::gil_scoped_acquire acquire;
    const py::tuple args = LabelsAndScores(scores, n, labels, num_outputs);
    // Passes the set index (0 for training, s + 1 for validation set s) and the objective's own
    // metric name and value beside the labels and scores.
    const py::tuple result = metric(args[0], args[1], set, own.name, own.value);
    if (result.size() != 3) throw py::value_error("eval_metric must return (name, value, higher_is_better)");
    // Each tuple element is cast to its C++ type; a value of the wrong type raises when cast.
    return Booster::MetricValue{result[0].cast<std::string>(), result[1].cast<double>(), result[2].cast<bool>()};
  });
}

}  // namespace

// Defines the Python Booster class: its constructor, training and configuration methods,
// predictions and model input and output.
void RegisterBooster(py::module_& m) {
  py::class_<PyBooster>(m, "Booster")
      .def(py::init([](std::shared_ptr<Dataset> train, const std::map<std::string, std::string>& params) {
             // A new object that no other thread can reach, so it is built without taking the
             // lock.
             auto self = std::make_unique<PyBooster>();
             self->booster = std::make_unique<Booster>(Config::FromMap(params),
                                                       RequireDataset(std::move(train), "train"));
             return self;
           }),
           py::arg("train"), py::arg("params") = std::map<std::string, std::string>{})
      .def("add_valid",
           [](PyBooster& self, std::shared_ptr<Dataset> dataset) {
             // None is rejected before the lock is taken, so a bad argument fails without waiting
             // for a running training.
             RequireDataset(dataset, "add_valid: dataset");
             auto lock = WriteLock(self);
             self.booster->AddValidData(std::move(dataset));
           })
      .def("append_valid",
           [](PyBooster& self, std::shared_ptr<Dataset> dataset) {
             // Same check as add_valid, made before waiting for the write lock.
             RequireDataset(dataset, "append_valid: dataset");
             auto lock = WriteLock(self);
             self.booster->AppendValidData(std::move(dataset));
           },
           "One more validation dataset: its metric is recorded every iteration, while the first one "
           "alone is logged and watched by early stopping.")
      .def("train", &Train, py::arg("callback") = py::none(), py::kw_only(),
           py::arg("collective") = py::none(),
           "Train; callback(iteration, metric_name, train_metric or None, valid_metric or None) runs after "
           "each iteration with the interpreter lock held (train_metric is None where the training rows were "
           "not evaluated: train_metric false), and a true result stops training. With a "
           "collective, this booster is one rank of a run across processes.")
      .def(
          "continue_from",
          [](PyBooster& self, PyBooster& init) {
            // The model is copied under init's read lock and that lock is released before self's
            // write lock is taken. The two locks are never held together, so continue_from with
            // the booster itself as init does not wait on itself.
            Model model;
            {
              auto init_lock = ReadLock(init);
              model = init.booster->GetModel();
            }
            auto lock = WriteLock(self);
            self.booster->SetInitModel(std::move(model));
          },
          py::arg("init_model"),
          "The next train appends its blocks to init_model's, starting from that model's scores; the "
          "training dataset must be binned with its mappers (init_model.build_dataset).")
      .def(
          "resume_from",
          [](PyBooster& self, const std::string& path) {
            TrainingState state;
            {
              py::gil_scoped_release release;
              // The checkpoint file is read with the interpreter lock released and no booster lock
              // held.
              state = CheckpointFile::Load(path);
            }
            // The returned facts are copied out of `state` before it is moved into the booster.
            py::tuple facts = py::make_tuple(state.base_blocks, state.iterations_done, state.train_metric_history,
                                             state.valid_metric_history, state.higher_is_better);
            auto lock = WriteLock(self);
            self.booster->SetResumeState(std::move(state));
            return facts;
          },
          py::arg("path"),
          "The next train goes on from the checkpoint file at path. Returns (base_blocks, iterations_done, "
          "training metric history, validation metric history, whether the metric is higher-is-better) of "
          "the checkpoint.")
      .def(
          "set_checkpoint",
          [](PyBooster& self, const std::string& path, int32_t every) {
            // Stored under the write lock; it acts only on later train calls.
            auto lock = WriteLock(self);
            self.booster->SetCheckpoint(path, every);
          },
          py::arg("path"), py::arg("every"),
          "Later training writes a checkpoint file to path after every iteration whose number is a multiple "
          "of every (0: none).")
      .def(
          "build_dataset",
          [](PyBooster& self, const py::array& X, const py::array& y, const py::object& weights,
             const py::object& groups, const std::map<std::string, std::string>& params,
             const py::object& categorical_features) {
            // The mappers are copied under a short read lock, so binning X runs without holding
            // the booster.
            std::vector<BinMapper> mappers;
            {
              auto lock = ReadLock(self);
              mappers = self.booster->GetModel().bin_mappers;
            }
            // A model without mappers cannot bin X, so this raises before any dataset is built.
            if (mappers.empty()) throw py::value_error("init_model: the model has no bin mappers to bin X with");
            return BuildDataset(X, y, weights, groups, params, categorical_features, &mappers);
          },
          py::arg("X"), py::arg("y"), py::arg("weights") = py::none(), py::arg("groups") = py::none(),
          py::arg("params") = std::map<std::string, std::string>{}, py::kw_only(),
          py::arg("categorical_features") = py::none(),
          "As Dataset.build, but X is binned with this model's bin mappers, so more blocks can be trained "
          "for it.")
      .def("set_objective", &SetObjective, py::arg("gradients"), py::arg("init_score") = std::vector<double>{},
           "Later training takes its gradients from gradients(y_true, raw_score) -> (grad, hess), unweighted "
           "(the row weights are multiplied in), called once per iteration with the interpreter lock held; "
           "the scores start at init_score (one per output), zeros when empty.")
      .def("set_metric", &SetMetric, py::arg("metric"),
           "Later training records metric(y_true, raw_score, set, own_name, own_value) -> (name, value, "
           "higher_is_better) in place of the objective's metric, for the training set (set 0) and each "
           "validation set s (set s + 1) every iteration; own_name and own_value are the objective's "
           "metric of the same scores.")
      .def(
          "set_num_threads",
          [](PyBooster& self, int32_t num_threads) {
            // Changed under the write lock, so a prediction already running keeps the piece size
            // it computed from the earlier thread count.
            auto lock = WriteLock(self);
            self.booster->SetNumThreads(num_threads);
          },
          "Threads for later training and prediction (0 = all cores); the model does not change.")
      .def("num_threads",
           [](PyBooster& self) {
             auto lock = ReadLock(self);
             return self.booster->GetConfig().num_threads;
           })
      .def("predict", &Predict)
      .def("predict_proba", &PredictProba)
      .def("predict_mean", &PredictMean)
      .def("predict_from", &PredictFrom, py::arg("X"), py::arg("start"),
           "Raw scores of the blocks applied to start (shaped as predict returns scores) in place of the "
           "initial scores: a model's blocks a..b-1 on the scores of its blocks 0..a-1 give those of 0..b-1.")
      .def("predict_contrib", &PredictContrib, py::arg("X"), py::arg("kind") = "token",
           "(raw scores, contributions). kind=\"token\": each token's mean readout weight, (n, num_tokens). "
           "kind=\"feature\": each feature's share of the raw score and a last bias column, (n, F + 1) or "
           "(n, K, F + 1) with K outputs; a row's values sum to its raw score. kind=\"interaction\": pairwise "
           "SHAP interaction values, (n, F + 1, F + 1) or (n, K, F + 1, F + 1), symmetric, row i summing to "
           "feature i's kind=\"feature\" value, main effects on the diagonal, the bias in the last corner; "
           "tier 0 (attention weights the same on every row) only.")
      .def("tree_covers",
           [](PyBooster& self) {
             // The covers are copied into a new NumPy array while the read lock is held.
             auto lock = ReadLock(self);
             const std::vector<double> covers = self.booster->TreeCovers();
             py::array_t<double> out(static_cast<py::ssize_t>(covers.size()));
             std::copy(covers.begin(), covers.end(), out.mutable_data());
             return out;
           },
           "Every tree's training covers (what kind=\"feature\" contributions need), empty when the model "
           "has none; a model file keeps them when saved with covers=True.")
      .def(
          "set_tree_covers",
          [](PyBooster& self, const std::vector<double>& covers) {
            // Replaces the booster's covers under the write lock, so no prediction reads them
            // while they change.
            auto lock = WriteLock(self);
            self.booster->SetTreeCovers(covers);
          },
          py::arg("covers"), "Restores covers tree_covers() gave for this model.")
      .def(
          "count_covers",
          [](PyBooster& self, const py::object& X, const py::object& weights) {
            // X is converted and checked before any lock is taken.
            const Rows rows = ToRows(X);
            std::vector<float> row_weights;
            if (!weights.is_none()) {
              // The constructor converts weights to a contiguous float32 array or raises.
              const py::array_t<float, py::array::c_style | py::array::forcecast> converted(weights);
              // Example: X of 100 rows needs weights of shape (100,); a (100, 1) array is refused
              // even though it holds 100 values.
              if (converted.ndim() != 1 || converted.shape(0) != rows.count) {
                throw py::value_error("weights must hold one value per row of X (" + std::to_string(rows.count) +
                                      "), got shape " + py::str(py::tuple(converted.attr("shape"))).cast<std::string>());
              }
              row_weights.assign(converted.data(), converted.data() + converted.size());
            }
            auto lock = WriteLock(self);
            // The interpreter lock is released only after the write lock is held, and `release` is
            // destroyed first, so the interpreter lock is taken back before the booster lock is
            // released.
            py::gil_scoped_release release;
            self.booster->CountCovers(rows.data.data(), rows.count, rows.features,
                                      weights.is_none() ? nullptr : row_weights.data());
          },
          py::arg("X"), py::arg("weights") = py::none(),
          "Gives every tree the covers of these rows (and row weights); on the training rows and weights, "
          "the covers training records.")
      .def("num_tokens",
           [](PyBooster& self) {
             // Same rule as predict_contrib: the token count of the first block, 0 with no blocks.
             auto lock = ReadLock(self);
             const Model& model = self.booster->GetModel();
             return model.blocks.empty() ? 0 : model.blocks[0].num_tokens;
           })
      .def("save_model",
           [](PyBooster& self, const std::string& path, bool covers) {
             // A slow disk or a FIFO must not stall every other Python thread.
             py::gil_scoped_release release;
             // Released before waiting on the booster lock, for the same reason WriteLock gives.
             std::shared_lock<WriterPreferringLock> lock(self.mutex);
             self.booster->SaveModel(path, covers);
           },
           py::arg("path"), py::kw_only(), py::arg("covers") = false,
           "Writes the model file; covers=True adds the trees' training covers (when the model has them), "
           "so that a model loaded from it gives kind=\"feature\" contributions.")
      .def("load_model",
           [](PyBooster& self, const std::string& path) {
             py::gil_scoped_release release;
             // Exclusive, because loading replaces the model that running predictions read.
             std::unique_lock<WriterPreferringLock> lock(self.mutex);
             self.booster->LoadModel(path);
           })
      .def("best_iteration",
           [](PyBooster& self) {
             auto lock = ReadLock(self);
             return self.booster->BestIteration();
           })
      .def("num_iterations",
           [](PyBooster& self) {
             auto lock = ReadLock(self);
             return static_cast<int64_t>(self.booster->GetModel().blocks.size());
           })
      .def("num_features",
           [](PyBooster& self) {
             auto lock = ReadLock(self);
             return self.booster->NumFeatures();
           })
      .def("num_outputs",
           [](PyBooster& self) {
             auto lock = ReadLock(self);
             return self.booster->GetModel().num_outputs;
           })
      .def("objective",
           [](PyBooster& self) {
             auto lock = ReadLock(self);
             return self.booster->GetModel().config.objective;
           },
           "The objective the model was trained with (its raw scores' meaning).")
      .def("metric_name",
           [](PyBooster& self) {
             auto lock = ReadLock(self);
             return self.booster->MetricName();
           })
      .def("eval_history",
           [](PyBooster& self) {
             auto lock = ReadLock(self);
             // Both histories are read under one lock, so they come from the same training run.
             return py::make_tuple(self.booster->TrainMetricHistory(), self.booster->ValidMetricHistory());
           },
           "(training, validation) metric per completed iteration of the last training run.")
      .def("valid_histories",
           [](PyBooster& self) {
             auto lock = ReadLock(self);
             return self.booster->ValidMetricHistories();
           },
           "The metric per completed iteration of each validation set, in the order they were added.")
      .def("time_split",
           [](PyBooster& self) {
             auto lock = ReadLock(self);
             const TimeSplit& split = self.booster->GetTimeSplit();
             py::dict seconds;
             // One entry per stage index from 0 to kNumStages - 1, keyed by the stage's name.
             for (int stage = 0; stage < TimeSplit::kNumStages; ++stage) {
               const auto s = static_cast<TimeSplit::Stage>(stage);
               seconds[TimeSplit::Name(s)] = split.Seconds(s);
             }
             return seconds;
           },
           "Seconds the last training run spent in each stage, summed over its iterations.")
      .def("feature_names",
           [](PyBooster& self) {
             auto lock = ReadLock(self);
             return self.booster->GetModel().meaning.feature_names;
           },
           "The model's feature names (empty when it has none).")
      .def("category_tables",
           [](PyBooster& self) {
             // The meaning is copied under a short lock; the Python lists are built after the lock
             // is released.
             FeatureMeaning meaning;
             {
               auto lock = ReadLock(self);
               meaning = self.booster->GetModel().meaning;
             }
             py::list tables;
             for (const CategoryTable& table : meaning.category_tables) {
               switch (table.kind) {
                 case CategoryKind::kString:
                   tables.append(py::make_tuple(table.feature, "str", table.strings));
                   break;
                 case CategoryKind::kInteger:
                   tables.append(py::make_tuple(table.feature, "int", table.integers));
                   break;
                 case CategoryKind::kReal:
                   tables.append(py::make_tuple(table.feature, "float", table.reals));
                   break;
               }
             }
             return tables;
           },
           "(feature, kind, values) per categorical feature with a table: code i stands for "
           "values[i]; kind is 'str', 'int' or 'float'.")
      .def("set_feature_meaning",
           [](PyBooster& self, std::vector<std::string> names, const py::list& tables) {
             FeatureMeaning meaning;
             meaning.feature_names = std::move(names);
             // Every tuple is parsed and checked before the lock is taken; a malformed entry
             // raises and leaves the model's earlier names and tables in place.
             for (const py::handle& item : tables) {
               const auto entry = item.cast<py::tuple>();
               if (entry.size() != 3) {
                 throw py::value_error("a category table is a (feature, kind, values) tuple");
               }
               CategoryTable table;
               table.feature = entry[0].cast<int32_t>();
               const auto kind = entry[1].cast<std::string>();
               if (kind == "str") {
                 table.kind = CategoryKind::kString;
                 table.strings = entry[2].cast<std::vector<std::string>>();
               } else if (kind == "int") {
                 table.kind = CategoryKind::kInteger;
                 table.integers = entry[2].cast<std::vector<int64_t>>();
               } else if (kind == "float") {
                 table.kind = CategoryKind::kReal;
                 table.reals = entry[2].cast<std::vector<double>>();
               } else {
                 throw py::value_error("category table kind must be 'str', 'int' or 'float', got '" +
                                       kind + "'");
               }
               meaning.category_tables.push_back(std::move(table));
             }
             auto lock = WriteLock(self);
             self.booster->SetFeatureMeaning(std::move(meaning));
           },
           py::arg("feature_names"), py::arg("category_tables"),
           "Attaches feature names and category tables ((feature, kind, values) tuples) to the "
           "model, replacing earlier ones; the model file keeps them.")
      .def("model_to_bytes",
           [](PyBooster& self, bool covers) {
             // The buffer is filled under the read lock; the Python bytes object is built after
             // the lock is released.
             std::vector<uint8_t> bytes;
             {
               auto lock = ReadLock(self);
               bytes = self.booster->SaveModelToBuffer(covers);
             }
             return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
           },
           py::kw_only(), py::arg("covers") = false, "The model file's bytes, as save_model writes them.")
      .def_static(
          "from_bytes",
          [](const py::bytes& data) {
            // Views the bytes object's buffer without copying it; the model is parsed from it
            // directly.
            const std::string_view view = data;
            return FromModel(Serializer::LoadFromBuffer(reinterpret_cast<const uint8_t*>(view.data()), view.size()));
          },
          "A booster that predicts with the model in these model-file bytes.")
      .def("truncated",
           [](PyBooster& self, int32_t num_iterations) {
             // The new object is made before the lock is taken, and the truncated booster is built
             // under this booster's read lock.
             auto truncated = std::make_unique<PyBooster>();
             auto lock = ReadLock(self);
             truncated->booster = self.booster->Truncated(num_iterations);
             return truncated;
           },
           "A new booster with the first num_iterations blocks of this model.")
      .def("sliced",
           [](PyBooster& self, int32_t begin, int32_t end) {
             // As truncated, but with the blocks from begin to end - 1.
             auto sliced = std::make_unique<PyBooster>();
             auto lock = ReadLock(self);
             sliced->booster = self.booster->Sliced(begin, end);
             return sliced;
           },
           py::arg("begin"), py::arg("end"),
           "A new booster with blocks begin .. end - 1 of this model after its initial scores.")
      .def_static(
          "from_file",
          [](const std::string& path) {
            Model model;
            {
              py::gil_scoped_release release;  // a slow file or a pipe must not stop other threads
              model = Serializer::Load(path);
            }
            return FromModel(std::move(model));
          },
          "A booster that predicts with the model in this file.")
      .def("tree_ensemble", &TreeEnsemble,
           "The model as plain trees, for export: num_outputs, init_score, objective, per block its token "
           "tree's node arrays with the raw scores each leaf adds (leaf_scores, leaves x outputs), and the "
           "bin mappers. RuntimeError for a model whose blocks have several tokens.")
      .def("feature_importance",
           [](PyBooster& self, const std::string& importance_type) {
             // Anything other than "split" or "gain" raises before the lock is taken.
             if (importance_type != "split" && importance_type != "gain") {
               throw py::value_error("importance_type must be 'split' or 'gain', got '" + importance_type + "'");
             }
             const ImportanceType type = importance_type == "gain" ? ImportanceType::kGain : ImportanceType::kSplit;
             std::vector<double> totals;
             {
               auto lock = ReadLock(self);
               totals = self.booster->FeatureImportance(type);
             }
             py::array_t<double> out(static_cast<py::ssize_t>(totals.size()));
             std::copy(totals.begin(), totals.end(), out.mutable_data());
             return out;
           },
           py::arg("importance_type") = "split")
      .def_static(
          "scores_to_probabilities",
          [](py::array_t<double, py::array::c_style | py::array::forcecast> scores) {
            // Example: shape (5, 3) gives 3 outputs and 5 rows; shape (5,) gives 1 output; a 0-d
            // array gives 0 rows, so the output has no rows.
            const int32_t num_outputs = scores.ndim() == 2 ? static_cast<int32_t>(scores.shape(1)) : 1;
            const py::ssize_t rows = scores.ndim() == 0 ? 0 : scores.shape(0);
            py::array_t<double> out(std::vector<py::ssize_t>{rows, ProbabilityColumns(num_outputs)});
            ScoresToProbabilities(scores.data(), rows, num_outputs, out.mutable_data());
            return out;
          },
          py::arg("scores"), "Raw scores, (n,) or (n, K), as predict_proba turns them into probabilities.")
      .def_static(
          "scores_to_means",
          [](const std::string& objective, py::array_t<double, py::array::c_style | py::array::forcecast> scores) {
            // The scores are copied into a new array of the same shape and transformed in place,
            // so the caller's array is not changed.
            py::array_t<double> out(scores.request().shape);
            std::copy(scores.data(), scores.data() + scores.size(), out.mutable_data());
            ScoresToMeans(objective, out.mutable_data(), out.size());
            return out;
          },
          py::arg("objective"), py::arg("scores"),
          "Raw scores as predicted means of the target: exp under a log link, unchanged otherwise.")
      .def_static(
          "set_log_level", [](int32_t level) { GlobalLogLevel() = level; },
          "Lowest level written to standard error: 0 debug, 1 info, 2 warn, 3 or more nothing.")
      .def_static("log_level", []() { return GlobalLogLevel(); });
}

}  // namespace quorvel::python
