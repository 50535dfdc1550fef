/* Checks libquorvel as a C caller uses it.
 *
 *   quorvel_capi_test
 *       the failure paths that need no model;
 *   quorvel_capi_test DIR
 *       also a model and the Python package's predictions of it, written to
 *       DIR by tests/python/package/test_capi.py: model.qvgb, shape.txt
 *       ("rows cols outputs tier iterations tokens"), x.f64 (the rows),
 *       raw.f64, proba.f64, mean.f64, contrib.f32 and features.f64 (the
 *       per-feature contributions), and bare.qvgb, the model saved without
 *       its covers.
 *
 * Prints one line per failed check and a closing "N passed, N failed". */
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel/c_api.h"

/* Totals printed at the end, and failed also sets the exit status. */
static int passed = 0;
static int failed = 0;

/* A failed check prints the library's last error message next to its description. */
static void check(int ok, const char* what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    printf("FAILED: %s (last error: %s)\n", what, QV_GetLastError());
  }
}

/* A failed call: its status and a message that contains `text`. */
static void check_error(QVStatus status, QVStatus expected, const char* text, const char* what) {
  /* Longer descriptions are cut to fit this buffer by snprintf. */
  char line[512];
  snprintf(line, sizeof line, "%s: status %d, expected %d; message must contain \"%s\"", what, (int)status,
           (int)expected, text);
  /* An empty text is found in any message, so those cases check only the status. */
  check(status == expected && strstr(QV_GetLastError(), text) != NULL, line);
}

static void* read_file(const char* dir, const char* name, size_t* size) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    printf("cannot open %s\n", path);
    exit(2);
  }
  fseek(f, 0, SEEK_END);
  *size = (size_t)ftell(f);
  fseek(f, 0, SEEK_SET);
  /* One spare byte lets check_model put a terminating NUL after shape.txt. Setup failures exit
     with 2, unlike check failures, which return 1. */
  void* data = malloc(*size + 1);
  if (data == NULL || fread(data, 1, *size, f) != *size) {
    printf("cannot read %s\n", path);
    exit(2);
  }
  fclose(f);
  return data;
}

/* A failure on another thread leaves this thread's message alone. */
static void* fail_on_thread(void* unused) {
  (void)unused;
  /* Its load fails on another thread, and afterwards the main thread must still see its own
     earlier message. */
  QVModel* model = NULL;
  QV_ModelLoadFromFile("/nonexistent/other-thread.qvgb", &model);
  return NULL;
}

/* Covers errors reachable without a model: bad files, bad buffers, null arguments and the
   per-thread last error. */
static void check_failures_without_model(void) {
  QVModel* model = NULL;
  int64_t value = 0;
  double out[4];

  /* This holds only because it runs before any other library call has failed. */
  check(strcmp(QV_GetLastError(), "") == 0, "no message before any failure");
  check(strlen(QV_Version()) > 0, "version string");

  check_error(QV_ModelLoadFromFile("/nonexistent/model.qvgb", &model), QV_ERR_IO,
              "Cannot open model file: /nonexistent/model.qvgb", "missing file");
  /* A failed load must not write through out. */
  check(model == NULL, "a failed load leaves out untouched");

  pthread_t thread;
  /* The thread is joined before the check, so its failure has already happened. */
  pthread_create(&thread, NULL, fail_on_thread, NULL);
  pthread_join(thread, NULL);
  check(strstr(QV_GetLastError(), "/nonexistent/model.qvgb") != NULL, "last error is per thread");

  const char text[] = "a,b,c\n1,2,3\n";
  check_error(QV_ModelLoadFromBuffer(text, sizeof text - 1, &model), QV_ERR_IO, "bad magic", "a CSV as model");
  /* Four bytes are too short for a header. Any message is accepted, as long as the status is an IO
     error. */
  check_error(QV_ModelLoadFromBuffer("QVGB", 4, &model), QV_ERR_IO, "", "a truncated header");
  check_error(QV_ModelLoadFromBuffer(NULL, 0, &model), QV_ERR_IO, "", "an empty buffer");
  /* A null pointer with a nonzero length is an argument error, while a null pointer with length 0
     above is an IO error. */
  check_error(QV_ModelLoadFromBuffer(NULL, 10, &model), QV_ERR_ARGUMENT, "data is null", "null data");
  check_error(QV_ModelLoadFromFile(NULL, &model), QV_ERR_ARGUMENT, "path is null", "null path");
  check_error(QV_ModelLoadFromFile("/nonexistent", NULL), QV_ERR_ARGUMENT, "out is null", "null out");
  check(model == NULL, "failed loads leave out untouched");

  check_error(QV_ModelNumFeatures(NULL, &value), QV_ERR_ARGUMENT, "model is null", "shape of a null model");
  check_error(QV_ModelPredict(NULL, out, QV_FLOAT64, 1, 1, QV_PREDICT_RAW, out, 4), QV_ERR_ARGUMENT,
              "model is null", "predict with a null model");
  check_error(QV_ModelSetNumThreads(NULL, 1), QV_ERR_ARGUMENT, "model is null", "threads of a null model");
  /* Freeing a null handle must simply return. */
  QV_ModelFree(NULL);
}

/* Compares raw bits, so 0.0 and -0.0 differ and identical NaNs match. That makes the test bit for
   bit. */
static int same_doubles(const double* a, const double* b, size_t n) { return memcmp(a, b, n * sizeof(double)) == 0; }

/* A prediction into `got` that succeeds with the bits of `expected`. */
static void check_predict(const QVModel* model, const void* x, QVDType dtype, long rows, long cols, QVPredictKind kind,
                          double* got, const double* expected, size_t len, const char* what) {
  char line[256];
  snprintf(line, sizeof line, "%s, bit for bit", what);
  /* A prediction passes only when the call succeeds and the bits match. */
  check(QV_ModelPredict(model, x, dtype, rows, cols, kind, got, len) == QV_OK && same_doubles(got, expected, len),
        line);
}

/* Loads the model and the Python package's outputs from dir, then requires the C API to reproduce
   each one exactly and to reject bad shapes, buffers and model bytes. */
static void check_model(const char* dir) {
  size_t size = 0;
  long rows, cols, outputs, tier, iterations, tokens;
  char* shape = read_file(dir, "shape.txt", &size);
  /* Safe because read_file allocated one byte past the file size. */
  shape[size] = '\0';
  if (sscanf(shape, "%ld %ld %ld %ld %ld %ld", &rows, &cols, &outputs, &tier, &iterations, &tokens) != 6) {
    printf("bad shape.txt\n");
    exit(2);
  }
  free(shape);
  double* x64 = read_file(dir, "x.f64", &size);
  double* raw = read_file(dir, "raw.f64", &size);
  double* proba = read_file(dir, "proba.f64", &size);
  /* The probability column count is not in shape.txt, so it is taken from the file size. */
  const size_t proba_len = size / sizeof(double);
  double* mean = read_file(dir, "mean.f64", &size);
  float* contrib = read_file(dir, "contrib.f32", &size);
  double* features = read_file(dir, "features.f64", &size);
  const size_t features_len = size / sizeof(double);
  /* With rows 3 and cols 4, the rows hold 12 cells, for example. */
  const size_t cells = (size_t)(rows * cols);
  const size_t raw_len = (size_t)(rows * outputs);
  const size_t contrib_len = (size_t)(rows * tokens);

  char path[4096];
  snprintf(path, sizeof path, "%s/model.qvgb", dir);
  QVModel* model = NULL;
  check(QV_ModelLoadFromFile(path, &model) == QV_OK && model != NULL, "load the model file");
  /* The remaining checks all need a loaded model. */
  if (model == NULL) return;

  int64_t value = -1;
  check(QV_ModelNumFeatures(model, &value) == QV_OK && value == cols, "features");
  check(QV_ModelNumOutputs(model, &value) == QV_OK && value == outputs, "outputs");
  check(QV_ModelTier(model, &value) == QV_OK && value == tier, "tier");
  check(QV_ModelNumIterations(model, &value) == QV_OK && value == iterations, "iterations");
  check(QV_ModelNumTokens(model, &value) == QV_OK && value == tokens, "tokens");
  /* The reported column count times rows must equal the number of doubles that Python wrote. */
  check(QV_ModelOutputColumns(model, QV_PREDICT_PROBA, &value) == QV_OK && (size_t)(value * rows) == proba_len,
        "probability columns");
  /* The value 7 is cast into the enum as a kind the library must reject. */
  check_error(QV_ModelOutputColumns(model, (QVPredictKind)7, &value), QV_ERR_ARGUMENT, "kind must be",
              "unknown kind");
  check_error(QV_ModelNumTokens(model, NULL), QV_ERR_ARGUMENT, "out is null", "null shape output");
  const char* name = NULL;
  /* A model without names reports them as unavailable, even for a valid index. */
  check_error(QV_ModelFeatureName(model, 0, &name), QV_ERR_UNAVAILABLE, "no feature names", "feature names");
  /* Index cols is one past the last feature. */
  check_error(QV_ModelFeatureName(model, cols, &name), QV_ERR_ARGUMENT, "out of range", "feature index");

  /* Sized for the longest of the three output lengths. features_len, at rows*outputs*(cols+1), is
     never below raw_len. */
  double* got = malloc((features_len > proba_len ? features_len : proba_len > raw_len ? proba_len : raw_len) *
                       sizeof(double));
  /* The extra float keeps the allocation non-empty when contrib_len is 0. */
  float* got_contrib = malloc((contrib_len + 1) * sizeof(float));
  float* x32 = malloc(cells * sizeof(float));
  /* The same rows narrowed to float32 must still give the very same raw scores. */
  for (size_t i = 0; i < cells; ++i) x32[i] = (float)x64[i];

  check_predict(model, x64, QV_FLOAT64, rows, cols, QV_PREDICT_RAW, got, raw, raw_len, "raw scores, float64 rows");
  check_predict(model, x32, QV_FLOAT32, rows, cols, QV_PREDICT_RAW, got, raw, raw_len, "raw scores, float32 rows");
  check_predict(model, x64, QV_FLOAT64, rows, cols, QV_PREDICT_PROBA, got, proba, proba_len, "probabilities");
  check_predict(model, x64, QV_FLOAT64, rows, cols, QV_PREDICT_MEAN, got, mean, raw_len, "means");
  check(QV_ModelPredictContrib(model, x32, QV_FLOAT32, rows, cols, got, raw_len, got_contrib, contrib_len) ==
                QV_OK &&
            same_doubles(got, raw, raw_len) && memcmp(got_contrib, contrib, contrib_len * sizeof(float)) == 0,
        "contributions and their scores, bit for bit");
  /* A null score buffer of length 0 asks for the contributions alone. */
  check(QV_ModelPredictContrib(model, x32, QV_FLOAT32, rows, cols, NULL, 0, got_contrib, contrib_len) == QV_OK &&
            memcmp(got_contrib, contrib, contrib_len * sizeof(float)) == 0,
        "contributions without scores");

  /* Each output gets one column per feature plus one more. For example, 3 outputs and 4 features
     give 15 columns. */
  check(QV_ModelOutputColumns(model, QV_PREDICT_FEATURE_CONTRIB, &value) == QV_OK &&
            value == outputs * (cols + 1) && (size_t)(value * rows) == features_len,
        "feature contribution columns");
  int32_t has_covers = -1;
  check(QV_ModelHasCovers(model, &has_covers) == QV_OK && has_covers == 1, "the model file holds covers");
  check_predict(model, x64, QV_FLOAT64, rows, cols, QV_PREDICT_FEATURE_CONTRIB, got, features, features_len,
                "feature contributions");

  /* The thread count changes nothing. */
  check(QV_ModelSetNumThreads(model, 1) == QV_OK, "one thread");
  check_predict(model, x64, QV_FLOAT64, rows, cols, QV_PREDICT_RAW, got, raw, raw_len, "raw scores, one thread");
  check(QV_ModelSetNumThreads(model, 2) == QV_OK, "two threads");
  check_predict(model, x64, QV_FLOAT64, rows, cols, QV_PREDICT_RAW, got, raw, raw_len, "raw scores, two threads");
  check_predict(model, x32, QV_FLOAT32, rows, cols, QV_PREDICT_FEATURE_CONTRIB, got, features, features_len,
                "feature contributions, two threads");
  /* Zero is accepted, while a negative count must fail. */
  check_error(QV_ModelSetNumThreads(model, -1), QV_ERR_ARGUMENT, "num_threads must be >= 0", "negative threads");

  /* One row at a time, as a server calls it. */
  int rows_alike = 1;
  /* Each row starts at r*cols and writes exactly outputs doubles into the front of got. */
  for (long r = 0; r < rows; ++r) {
    rows_alike &= QV_ModelPredict(model, x64 + r * cols, QV_FLOAT64, 1, cols, QV_PREDICT_RAW, got, outputs) ==
                      QV_OK &&
                  same_doubles(got, raw + r * outputs, (size_t)outputs);
  }
  check(rows_alike, "single rows, bit for bit");

  /* Bad shapes and buffers. */
  check_error(QV_ModelPredict(model, x64, QV_FLOAT64, rows, cols - 1, QV_PREDICT_RAW, got, raw_len), QV_ERR_DATA,
              "features the model was trained on", "one column short");
  /* Output buffers are checked by length, and one double short must fail. */
  check_error(QV_ModelPredict(model, x64, QV_FLOAT64, rows, cols, QV_PREDICT_RAW, got, raw_len - 1), QV_ERR_BUFFER,
              "needed", "output buffer one short");
  check_error(QV_ModelPredict(model, x64, QV_FLOAT64, rows, cols, QV_PREDICT_RAW, NULL, raw_len), QV_ERR_ARGUMENT,
              "out is null", "null output");
  check_error(QV_ModelPredict(model, NULL, QV_FLOAT64, rows, cols, QV_PREDICT_RAW, got, raw_len), QV_ERR_ARGUMENT,
              "data is null", "null rows");
  check_error(QV_ModelPredict(model, x64, QV_FLOAT64, -1, cols, QV_PREDICT_RAW, got, raw_len), QV_ERR_ARGUMENT,
              "rows must be >= 0", "negative rows");
  check_error(QV_ModelPredict(model, x64, (QVDType)5, rows, cols, QV_PREDICT_RAW, got, raw_len), QV_ERR_ARGUMENT,
              "dtype must be", "unknown dtype");
  /* With no contribution columns, a length of 0 is still enough, so success is expected. */
  check_error(QV_ModelPredictContrib(model, x32, QV_FLOAT32, rows, cols, NULL, 0, got_contrib,
                                     contrib_len ? contrib_len - 1 : 0),
              contrib_len ? QV_ERR_BUFFER : QV_OK, "", "contribution buffer one short");
  check_error(QV_ModelPredict(model, x64, QV_FLOAT64, rows, cols, QV_PREDICT_FEATURE_CONTRIB, got, features_len - 1),
              QV_ERR_BUFFER, "needed", "feature contribution buffer one short");
  /* Zero rows need no data and no output buffer. */
  check(QV_ModelPredict(model, NULL, QV_FLOAT64, 0, cols, QV_PREDICT_RAW, NULL, 0) == QV_OK, "no rows");

  /* Saved without covers, the same model predicts but cannot explain by feature. */
  snprintf(path, sizeof path, "%s/bare.qvgb", dir);
  QVModel* bare = NULL;
  /* The model saved without covers must load and report that it has none. */
  check(QV_ModelLoadFromFile(path, &bare) == QV_OK, "load the model saved without covers");
  check(QV_ModelHasCovers(bare, &has_covers) == QV_OK && has_covers == 0, "a file without covers");
  check_predict(bare, x64, QV_FLOAT64, rows, cols, QV_PREDICT_RAW, got, raw, raw_len, "raw scores without covers");
  /* Feature contributions need the training covers, so they are unavailable here. */
  check_error(QV_ModelPredict(bare, x64, QV_FLOAT64, rows, cols, QV_PREDICT_FEATURE_CONTRIB, got, features_len),
              QV_ERR_UNAVAILABLE, "training covers", "feature contributions without covers");
  QV_ModelFree(bare);

  /* The same model from its bytes; a truncated copy fails cleanly. */
  size_t model_size = 0;
  /* The file is read again as raw bytes for the buffer loader. */
  void* bytes = read_file(dir, "model.qvgb", &model_size);
  QVModel* from_bytes = NULL;
  check(QV_ModelLoadFromBuffer(bytes, model_size, &from_bytes) == QV_OK &&
            QV_ModelPredict(from_bytes, x64, QV_FLOAT64, rows, cols, QV_PREDICT_RAW, got, raw_len) == QV_OK &&
            same_doubles(got, raw, raw_len),
        "a model from its bytes predicts alike");
  QV_ModelFree(from_bytes);
  QVModel* truncated = NULL;
  /* Dropping the last byte must fail with an IO error and leave truncated null. */
  check_error(QV_ModelLoadFromBuffer(bytes, model_size - 1, &truncated), QV_ERR_IO, "", "a truncated model");
  check(truncated == NULL, "a truncated model gives no handle");
  ((unsigned char*)bytes)[model_size / 2] ^= 0x40;
  check_error(QV_ModelLoadFromBuffer(bytes, model_size, &truncated), QV_ERR_IO, "", "a flipped bit");

  free(bytes);
  free(got);
  free(got_contrib);
  free(x32);
  free(x64);
  free(raw);
  free(proba);
  free(mean);
  free(contrib);
  free(features);
  QV_ModelFree(model);
}

/* With a directory argument, the model checks run too. The exit status is 0 only if every check
   passed. */
int main(int argc, char** argv) {
  check_failures_without_model();
  if (argc > 1) check_model(argv[1]);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
