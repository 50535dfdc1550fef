/* Timing through libquorvel, for bench_deploy.py, on one thread.
 *
 *   capi_latency MODEL ROWS.f64 COLS single CALLS
 *       CALLS one-row predictions, cycling through the rows; prints the
 *       p50 and p99 microseconds of a call.
 *   capi_latency MODEL ROWS.f64 COLS batch REPEATS
 *       all rows in one call REPEATS times after one untimed call (which
 *       builds the score tables); prints the best seconds.
 *   capi_latency MODEL ROWS.f64 COLS contrib REPEATS
 *       as batch, for the per-feature contributions. */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quorvel/c_api.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s MODEL ROWS.f64 COLS single|batch|contrib COUNT\n", argv[0]);
    return 2;
  }
  QVModel* model = NULL;
  if (QV_ModelLoadFromFile(argv[1], &model) != QV_OK || QV_ModelSetNumThreads(model, 1) != QV_OK) {
    fprintf(stderr, "%s\n", QV_GetLastError());
    return 1;
  }
  FILE* f = fopen(argv[2], "rb");
  if (f == NULL) return 1;
  fseek(f, 0, SEEK_END);
  const long bytes = ftell(f);
  fseek(f, 0, SEEK_SET);
  double* x = malloc((size_t)bytes);
  if (fread(x, 1, (size_t)bytes, f) != (size_t)bytes) return 1;
  fclose(f);
  const long cols = atol(argv[3]);
  const long rows = bytes / (long)sizeof(double) / cols;
  const long count = atol(argv[5]);
  const QVPredictKind kind = strcmp(argv[4], "contrib") == 0 ? QV_PREDICT_FEATURE_CONTRIB : QV_PREDICT_RAW;
  int64_t columns = 0;
  QV_ModelOutputColumns(model, kind, &columns);
  double* out = malloc((size_t)(rows * columns) * sizeof(double));

  if (strcmp(argv[4], "single") == 0) {
    double* seconds = malloc((size_t)count * sizeof(double));
    /* One untimed call builds the score tables. */
    QV_ModelPredict(model, x, QV_FLOAT64, 1, cols, QV_PREDICT_RAW, out, (size_t)columns);
    for (long i = 0; i < count; ++i) {
      const double start = now();
      if (QV_ModelPredict(model, x + (i % rows) * cols, QV_FLOAT64, 1, cols, QV_PREDICT_RAW, out,
                          (size_t)columns) != QV_OK) {
        fprintf(stderr, "%s\n", QV_GetLastError());
        return 1;
      }
      seconds[i] = now() - start;
    }
    qsort(seconds, (size_t)count, sizeof(double), by_value);
    printf("%.3f %.3f\n", 1e6 * seconds[count / 2], 1e6 * seconds[(long)(0.99 * (double)count)]);
  } else {
    double best = 1e30;
    for (long r = -1; r < count; ++r) {
      const double start = now();
      if (QV_ModelPredict(model, x, QV_FLOAT64, rows, cols, kind, out, (size_t)(rows * columns)) != QV_OK) {
        fprintf(stderr, "%s\n", QV_GetLastError());
        return 1;
      }
      const double elapsed = now() - start;
      if (r >= 0 && elapsed < best) best = elapsed;
    }
    printf("%.6f\n", best);
  }
  QV_ModelFree(model);
  return 0;
}
