/* Quorvel's C interface: load a trained model and predict with it, from any
 * language that can call C. Link with libquorvel.
 *
 * Every call returns a QVStatus. On anything but QV_OK, QV_GetLastError()
 * gives a message for the calling thread, and a call's outputs hold nothing
 * to rely on. No call throws, aborts or prints.
 *
 * Threads: prediction calls on one model may run on several threads at once.
 * QV_ModelSetNumThreads and QV_ModelFree must not overlap any other call on
 * the same model.
 *
 * Results are bit-identical to the Python package's predict, predict_proba,
 * predict_mean and predict_contributions for the same model and rows. float64 input is rounded
 * to float32 (to nearest) before prediction, as the package does. */
#ifndef QUORVEL_C_API_H_
#define QUORVEL_C_API_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum QVStatus {
  QV_OK = 0,
  QV_ERR_ARGUMENT = 1,    /* a null pointer, a negative size, an unknown enum value */
  QV_ERR_IO = 2,          /* the model file cannot be read or is not a valid model */
  QV_ERR_DATA = 3,        /* the rows do not fit the model (feature count) */
  QV_ERR_BUFFER = 4,      /* the caller's output buffer is too small */
  QV_ERR_MEMORY = 5,      /* an allocation failed */
  QV_ERR_UNAVAILABLE = 6, /* the model holds no such information */
  QV_ERR_INTERNAL = 7     /* anything else; the message says what */
} QVStatus;

typedef enum QVDType {
  QV_FLOAT32 = 0,
  QV_FLOAT64 = 1
} QVDType;

typedef enum QVPredictKind {
  QV_PREDICT_RAW = 0,   /* raw scores: rows x outputs */
  QV_PREDICT_PROBA = 1, /* probabilities: rows x 2 for one output, rows x outputs otherwise */
  QV_PREDICT_MEAN = 2,  /* predicted means: exp of the score under a log link, else the score */
  /* Per-feature contributions: rows x outputs x (features + 1), row-major;
   * for each row and output one value per feature, then the bias, summing
   * to the raw score up to rounding (SHAP values at tier 0). They need the
   * trees' training covers: QV_ERR_UNAVAILABLE for a model file saved
   * without them (see QV_ModelHasCovers). */
  QV_PREDICT_FEATURE_CONTRIB = 3
} QVPredictKind;

/* A loaded model. Opaque; made by a QV_ModelLoad... call, ended by QV_ModelFree. */
typedef struct QVModel QVModel;

/* The message of the calling thread's last failed call ("" before any). The
 * pointer stays valid until that thread's next failing call. */
QV_API const char* QV_GetLastError(void);

/* The library's version, such as "0.1.0". */
QV_API const char* QV_Version(void);

QV_API QVStatus QV_ModelLoadFromFile(const char* path, QVModel** out);
QV_API QVStatus QV_ModelLoadFromBuffer(const void* data, size_t size, QVModel** out);

/* Frees the model; a null model is ignored. */
QV_API void QV_ModelFree(QVModel* model);

/* The model's shape. Features: columns a row must have. Outputs: raw scores
 * per row. Tier: 0 plain boosting, 1 readout attention, 2 self-attention.
 * Iterations: blocks. Tokens: contribution columns per row (0 without blocks). */
QV_API QVStatus QV_ModelNumFeatures(const QVModel* model, int64_t* out);
QV_API QVStatus QV_ModelNumOutputs(const QVModel* model, int64_t* out);
QV_API QVStatus QV_ModelTier(const QVModel* model, int64_t* out);
QV_API QVStatus QV_ModelNumIterations(const QVModel* model, int64_t* out);
QV_API QVStatus QV_ModelNumTokens(const QVModel* model, int64_t* out);
/* Values per row that QV_ModelPredict writes for `kind`. */
QV_API QVStatus QV_ModelOutputColumns(const QVModel* model, QVPredictKind kind, int64_t* out);
/* 1 when the model file holds the trees' training covers, which
 * QV_PREDICT_FEATURE_CONTRIB needs, else 0. */
QV_API QVStatus QV_ModelHasCovers(const QVModel* model, int32_t* out);

/* The name of feature `index`, valid while the model lives; QV_ERR_UNAVAILABLE
 * when the model file holds no feature names. */
QV_API QVStatus QV_ModelFeatureName(const QVModel* model, int64_t index, const char** out);

/* What the codes of a categorical feature stand for: code i is the i-th
 * category. The model file keeps them when the model was trained on a frame's
 * categories; QV_ERR_UNAVAILABLE when it holds none for `feature`. A row
 * passed to QV_ModelPredict holds codes, NaN for missing or unknown values. */
typedef enum QVCategoryKind { QV_CATEGORY_STRING = 0, QV_CATEGORY_INTEGER = 1, QV_CATEGORY_REAL = 2 } QVCategoryKind;
QV_API QVStatus QV_ModelCategories(const QVModel* model, int64_t feature, QVCategoryKind* kind, int64_t* count);
/* Category `code` of `feature`, through the getter of its kind (another kind
 * is QV_ERR_ARGUMENT); a string stays valid while the model lives. */
QV_API QVStatus QV_ModelCategoryString(const QVModel* model, int64_t feature, int64_t code, const char** out);
QV_API QVStatus QV_ModelCategoryInteger(const QVModel* model, int64_t feature, int64_t code, int64_t* out);
QV_API QVStatus QV_ModelCategoryReal(const QVModel* model, int64_t feature, int64_t code, double* out);

/* Threads for later predictions; 0 means all cores. The results do not depend on it. */
QV_API QVStatus QV_ModelSetNumThreads(QVModel* model, int32_t num_threads);

/* Predicts `rows` rows of a dense row-major matrix of `cols` columns of type
 * `dtype` (NaN marks a missing value) into `out`, which holds `out_len`
 * doubles: rows x QV_ModelOutputColumns(kind), row-major. */
QV_API QVStatus QV_ModelPredict(const QVModel* model, const void* data, QVDType dtype, int64_t rows,
                                int64_t cols, QVPredictKind kind, double* out, size_t out_len);

/* Raw scores (as QV_PREDICT_RAW) and, in `contrib` (out_contrib_len floats),
 * rows x QV_ModelNumTokens per-token contributions: the mean over blocks of
 * the readout weight each token received. Either output may be null to skip it. */
QV_API QVStatus QV_ModelPredictContrib(const QVModel* model, const void* data, QVDType dtype, int64_t rows,
                                       int64_t cols, double* out_scores, size_t out_scores_len, float* out_contrib,
                                       size_t out_contrib_len);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_C_API_H_ */
