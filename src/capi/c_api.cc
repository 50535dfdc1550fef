// The C interface over the library's Booster. Each entry point catches every
// exception and turns it into a status and the thread's last-error message:
// nothing may unwind into a C caller.

#include "quorvel/c_api.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "quorvel/boosting/booster.h"
#include "quorvel/common/errors.h"
#include "quorvel/io/model_file_read.h"
#include "quorvel/io/serializer.h"
#include "quorvel/model/feature_meaning.h"
#include "quorvel/objective/output_transform.h"

struct QVModel {
  std::unique_ptr<quorvel::Booster> booster;
};

namespace {

using quorvel::Booster;

thread_local std::string last_error;

// A failure the C layer itself detects (arguments, buffers).
struct CallError {
  QVStatus status;
  std::string message;
};

QVStatus Fail(QVStatus status, const char* message) {
  // Assigning may allocate; a failure to record the message must not escape.
  try {
    last_error = message;
  } catch (...) {
    last_error.clear();
  }
  return status;
}

// Runs `body`, mapping what it throws to a status and a message.
template <class Body>
QVStatus Guard(const Body& body) {
  try {
    body();
    return QV_OK;
  } catch (const CallError& e) {
    return Fail(e.status, e.message.c_str());
  } catch (const quorvel::IOError& e) {
    return Fail(QV_ERR_IO, e.what());
  } catch (const quorvel::DataError& e) {
    return Fail(QV_ERR_DATA, e.what());
  } catch (const quorvel::ConfigError& e) {
    return Fail(QV_ERR_ARGUMENT, e.what());
  } catch (const std::bad_alloc&) {
    return Fail(QV_ERR_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return Fail(QV_ERR_INTERNAL, e.what());
  } catch (...) {
    return Fail(QV_ERR_INTERNAL, "unknown error");
  }
}

// Messages are made only on failure: the checks run on every prediction call.
void Require(bool ok, const char* message) {
  if (!ok) throw CallError{QV_ERR_ARGUMENT, message};
}

template <class MakeMessage>
void Require(bool ok, const MakeMessage& make_message) {
  if (!ok) throw CallError{QV_ERR_ARGUMENT, make_message()};
}

const Booster& BoosterOf(const QVModel* model) {
  Require(model != nullptr, "model is null");
  return *model->booster;
}

template <class T, class V>
void SetOut(T* out, V value) {
  Require(out != nullptr, "out is null");
  *out = value;
}

// Loads without the log line Serializer::Load writes: this library prints nothing.
void Load(const uint8_t* data, size_t size, QVModel** out) {
  auto model = std::make_unique<QVModel>();
  model->booster = std::make_unique<Booster>(quorvel::Serializer::LoadFromBuffer(data, size));
  *out = model.release();
}

int64_t NumTokens(const Booster& booster) {
  const quorvel::Model& model = booster.GetModel();
  return model.blocks.empty() ? 0 : model.blocks[0].num_tokens;
}

int64_t OutputColumns(const Booster& booster, QVPredictKind kind) {
  const int32_t outputs = booster.GetModel().num_outputs;
  switch (kind) {
    case QV_PREDICT_RAW:
    case QV_PREDICT_MEAN:
      return outputs;
    case QV_PREDICT_PROBA:
      return quorvel::ProbabilityColumns(outputs);
    case QV_PREDICT_FEATURE_CONTRIB:
      return int64_t{outputs} * (booster.NumFeatures() + 1);
  }
  throw CallError{QV_ERR_ARGUMENT,
                  "kind must be QV_PREDICT_RAW, QV_PREDICT_PROBA, QV_PREDICT_MEAN or QV_PREDICT_FEATURE_CONTRIB, got " +
                      std::to_string(static_cast<int>(kind))};
}

// rows * columns, or an argument error when that overflows.
size_t Product(int64_t rows, int64_t columns, const char* what) {
  if (columns != 0 && static_cast<uint64_t>(rows) > std::numeric_limits<size_t>::max() / static_cast<uint64_t>(columns))
    throw CallError{QV_ERR_ARGUMENT, std::string(what) + " is too large"};
  return static_cast<size_t>(rows) * static_cast<size_t>(columns);
}

void RequireBuffer(const void* buffer, size_t length, size_t needed, const char* name) {
  if (needed == 0) return;
  Require(buffer != nullptr, [&] { return std::string(name) + " is null"; });
  if (length < needed)
    throw CallError{QV_ERR_BUFFER, std::string(name) + " holds " + std::to_string(length) + " values, " +
                                       std::to_string(needed) + " needed"};
}

// A float64 matrix is converted this many rows at a time, so its float32
// copy stays small; a row's result depends on that row alone, so pieces
// join to the bits of one call.
constexpr int64_t kPieceRows = 1 << 16;

// Calls `predict(x, first, count)` over the rows in pieces, with `x` a
// float32 row-major view of rows [first, first + count). float64 values are
// rounded to float32 to nearest, as NumPy's cast in the Python package does.
template <class PredictPiece>
void ForEachPiece(const void* data, QVDType dtype, int64_t rows, int64_t cols, const PredictPiece& predict) {
  Require(dtype == QV_FLOAT32 || dtype == QV_FLOAT64, [&] {
    return "dtype must be QV_FLOAT32 or QV_FLOAT64, got " + std::to_string(static_cast<int>(dtype));
  });
  Require(rows >= 0, [&] { return "rows must be >= 0, got " + std::to_string(rows); });
  Require(cols >= 0 && cols <= std::numeric_limits<int32_t>::max(),
          [&] { return "cols must be in [0, 2147483647], got " + std::to_string(cols); });
  const size_t cells = Product(rows, cols, "rows x cols");
  Require(data != nullptr || cells == 0, "data is null");
  std::vector<float> converted;
  // One call even for no rows: it checks the feature count.
  for (int64_t first = 0;; first += kPieceRows) {
    const int64_t count = std::min(kPieceRows, rows - first);
    const size_t offset = static_cast<size_t>(first) * static_cast<size_t>(cols);
    const float* x;
    if (dtype == QV_FLOAT32) {
      x = static_cast<const float*>(data) + offset;
    } else {
      const double* source = static_cast<const double*>(data) + offset;
      converted.resize(static_cast<size_t>(count) * static_cast<size_t>(cols));
      for (size_t i = 0; i < converted.size(); ++i) converted[i] = static_cast<float>(source[i]);
      x = converted.data();
    }
    predict(x, first, static_cast<int32_t>(count));
    if (rows - first <= kPieceRows) break;
  }
}

// The category table of `feature`; QV_ERR_UNAVAILABLE when it has none.
const quorvel::CategoryTable& TableOf(const QVModel* model, int64_t feature) {
  const Booster& booster = BoosterOf(model);
  Require(feature >= 0 && feature < booster.NumFeatures(), [&] {
    return "feature " + std::to_string(feature) + " is out of range [0, " + std::to_string(booster.NumFeatures()) + ")";
  });
  for (const quorvel::CategoryTable& table : booster.GetModel().meaning.category_tables) {
    if (table.feature == feature) return table;
  }
  throw CallError{QV_ERR_UNAVAILABLE, "the model holds no categories for feature " + std::to_string(feature)};
}

// The table of `feature` when `code` is one of its codes and `kind` its kind.
const quorvel::CategoryTable& CategoryOf(const QVModel* model, int64_t feature, int64_t code,
                                         quorvel::CategoryKind kind) {
  const quorvel::CategoryTable& table = TableOf(model, feature);
  const int64_t count = static_cast<int64_t>(quorvel::NumCategories(table));
  Require(code >= 0 && code < count,
          [&] { return "code " + std::to_string(code) + " is out of range [0, " + std::to_string(count) + ")"; });
  Require(table.kind == kind,
          [&] { return "feature " + std::to_string(feature) + " holds categories of another kind"; });
  return table;
}

}  // namespace

extern "C" {

const char* QV_GetLastError(void) { return last_error.c_str(); }

const char* QV_Version(void) { return QUORVEL_VERSION; }

QVStatus QV_ModelLoadFromFile(const char* path, QVModel** out) {
  return Guard([&] {
    Require(path != nullptr, "path is null");
    Require(out != nullptr, "out is null");
    const std::vector<uint8_t> bytes = quorvel::ReadModelFile(path);
    Load(bytes.data(), bytes.size(), out);
  });
}

QVStatus QV_ModelLoadFromBuffer(const void* data, size_t size, QVModel** out) {
  return Guard([&] {
    Require(data != nullptr || size == 0, "data is null");
    Require(out != nullptr, "out is null");
    Load(static_cast<const uint8_t*>(data), size, out);
  });
}

void QV_ModelFree(QVModel* model) { delete model; }

QVStatus QV_ModelNumFeatures(const QVModel* model, int64_t* out) {
  return Guard([&] { SetOut(out, BoosterOf(model).NumFeatures()); });
}

QVStatus QV_ModelNumOutputs(const QVModel* model, int64_t* out) {
  return Guard([&] { SetOut(out, BoosterOf(model).GetModel().num_outputs); });
}

QVStatus QV_ModelTier(const QVModel* model, int64_t* out) {
  return Guard([&] { SetOut(out, BoosterOf(model).GetModel().config.tier); });
}

QVStatus QV_ModelNumIterations(const QVModel* model, int64_t* out) {
  return Guard([&] { SetOut(out, static_cast<int64_t>(BoosterOf(model).GetModel().blocks.size())); });
}

QVStatus QV_ModelNumTokens(const QVModel* model, int64_t* out) {
  return Guard([&] { SetOut(out, NumTokens(BoosterOf(model))); });
}

QVStatus QV_ModelOutputColumns(const QVModel* model, QVPredictKind kind, int64_t* out) {
  return Guard([&] { SetOut(out, OutputColumns(BoosterOf(model), kind)); });
}

QVStatus QV_ModelHasCovers(const QVModel* model, int32_t* out) {
  return Guard([&] { SetOut(out, BoosterOf(model).HasFeatureCovers() ? 1 : 0); });
}

QVStatus QV_ModelFeatureName(const QVModel* model, int64_t index, const char** out) {
  return Guard([&] {
    const Booster& booster = BoosterOf(model);
    Require(out != nullptr, "out is null");
    Require(index >= 0 && index < booster.NumFeatures(), [&] {
      return "index " + std::to_string(index) + " is out of range [0, " + std::to_string(booster.NumFeatures()) + ")";
    });
    const std::vector<std::string>& names = booster.GetModel().meaning.feature_names;
    if (names.empty()) throw CallError{QV_ERR_UNAVAILABLE, "the model holds no feature names"};
    *out = names[static_cast<size_t>(index)].c_str();
  });
}

QVStatus QV_ModelCategories(const QVModel* model, int64_t feature, QVCategoryKind* kind, int64_t* count) {
  return Guard([&] {
    const quorvel::CategoryTable& table = TableOf(model, feature);
    Require(kind != nullptr && count != nullptr, "kind or count is null");
    *kind = static_cast<QVCategoryKind>(table.kind);
    *count = static_cast<int64_t>(quorvel::NumCategories(table));
  });
}

QVStatus QV_ModelCategoryString(const QVModel* model, int64_t feature, int64_t code, const char** out) {
  return Guard([&] {
    SetOut(out, CategoryOf(model, feature, code, quorvel::CategoryKind::kString).strings[code].c_str());
  });
}

QVStatus QV_ModelCategoryInteger(const QVModel* model, int64_t feature, int64_t code, int64_t* out) {
  return Guard([&] {
    SetOut(out, CategoryOf(model, feature, code, quorvel::CategoryKind::kInteger).integers[code]);
  });
}

QVStatus QV_ModelCategoryReal(const QVModel* model, int64_t feature, int64_t code, double* out) {
  return Guard([&] {
    SetOut(out, CategoryOf(model, feature, code, quorvel::CategoryKind::kReal).reals[code]);
  });
}

QVStatus QV_ModelSetNumThreads(QVModel* model, int32_t num_threads) {
  return Guard([&] {
    Require(model != nullptr, "model is null");
    model->booster->SetNumThreads(num_threads);
  });
}

QVStatus QV_ModelPredict(const QVModel* model, const void* data, QVDType dtype, int64_t rows, int64_t cols,
                         QVPredictKind kind, double* out, size_t out_len) {
  return Guard([&] {
    const Booster& booster = BoosterOf(model);
    const int64_t columns = OutputColumns(booster, kind);
    RequireBuffer(out, out_len, Product(std::max<int64_t>(rows, 0), columns, "the output"), "out");
    if (kind == QV_PREDICT_FEATURE_CONTRIB && !booster.HasFeatureCovers()) {
      throw CallError{QV_ERR_UNAVAILABLE,
                      "per-feature contributions need the trees' training covers, and this model file holds none "
                      "(save it with covers)"};
    }
    const auto method = kind == QV_PREDICT_RAW     ? &Booster::Predict
                        : kind == QV_PREDICT_PROBA ? &Booster::PredictProba
                        : kind == QV_PREDICT_MEAN  ? &Booster::PredictMean
                                                   : &Booster::PredictFeatureContrib;
    ForEachPiece(data, dtype, rows, cols, [&](const float* x, int64_t first, int32_t count) {
      const std::vector<double> piece = (booster.*method)(x, count, static_cast<int32_t>(cols));
      std::copy(piece.begin(), piece.end(), out + static_cast<size_t>(first) * static_cast<size_t>(columns));
    });
  });
}

QVStatus QV_ModelPredictContrib(const QVModel* model, const void* data, QVDType dtype, int64_t rows, int64_t cols,
                                double* out_scores, size_t out_scores_len, float* out_contrib,
                                size_t out_contrib_len) {
  return Guard([&] {
    const Booster& booster = BoosterOf(model);
    const int64_t outputs = booster.GetModel().num_outputs;
    const int64_t tokens = NumTokens(booster);
    const int64_t n = std::max<int64_t>(rows, 0);
    if (out_scores != nullptr) RequireBuffer(out_scores, out_scores_len, Product(n, outputs, "the output"), "out_scores");
    if (out_contrib != nullptr)
      RequireBuffer(out_contrib, out_contrib_len, Product(n, tokens, "the output"), "out_contrib");
    std::vector<float> contrib;
    ForEachPiece(data, dtype, rows, cols, [&](const float* x, int64_t first, int32_t count) {
      const std::vector<double> scores =
          booster.PredictContrib(x, count, static_cast<int32_t>(cols), out_contrib ? &contrib : nullptr);
      if (out_scores) std::copy(scores.begin(), scores.end(), out_scores + static_cast<size_t>(first) * outputs);
      if (out_contrib) std::copy(contrib.begin(), contrib.end(), out_contrib + static_cast<size_t>(first) * tokens);
    });
  });
}

}  // extern "C"
