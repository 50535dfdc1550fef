#pragma once

#include <stdexcept>

namespace quorvel {

// The library's failures. Each carries only its message; Python sees all four
// as RuntimeError, so the message is what tells them apart.

class ConfigError : public std::runtime_error {  // a parameter is invalid
 public:
  using std::runtime_error::runtime_error;
};

class DataError : public std::runtime_error {  // input data invalid or unfit
 public:
  using std::runtime_error::runtime_error;
};

class TrainError : public std::runtime_error {  // training cannot continue
 public:
  using std::runtime_error::runtime_error;
};

class IOError : public std::runtime_error {  // a model file cannot be written or read
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvel
