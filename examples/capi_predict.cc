// Predicts with a saved model through the C interface, without Python:
//   capi_predict model.qvgb
// builds with: c++ capi_predict.cc -I<prefix>/include -L<prefix>/lib -lquorvel
// (in an installed package, <prefix> is the folder of `import quorvel`).
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "quorvel/c_api.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s model.qvgb\n", argv[0]);
    return 2;
  }
  QVModel* handle = nullptr;
  if (QV_ModelLoadFromFile(argv[1], &handle) != QV_OK) {
    std::fprintf(stderr, "%s\n", QV_GetLastError());
    return 1;
  }
  std::unique_ptr<QVModel, void (*)(QVModel*)> model(handle, QV_ModelFree);

  int64_t features = 0, columns = 0;
  QV_ModelNumFeatures(model.get(), &features);
  QV_ModelOutputColumns(model.get(), QV_PREDICT_PROBA, &columns);

  // Two rows: all zeros, and all missing.
  const int64_t rows = 2;
  std::vector<double> x(rows * features, 0.0);
  for (int64_t f = 0; f < features; ++f) x[features + f] = std::nan("");
  std::vector<double> proba(rows * columns);
  if (QV_ModelPredict(model.get(), x.data(), QV_FLOAT64, rows, features, QV_PREDICT_PROBA, proba.data(),
                      proba.size()) != QV_OK) {
    std::fprintf(stderr, "%s\n", QV_GetLastError());
    return 1;
  }
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < columns; ++c) std::printf(c ? " %.6f" : "%.6f", proba[r * columns + c]);
    std::printf("\n");
  }
  return 0;
}
