#pragma once

#include <stdexcept>

namespace quorvel {

// The library's failures. Each carries only its message; Python sees the
// first four as RuntimeError, so the message is what tells them apart.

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

// A parameter value that cannot be read as its type: not a number ("abc",
// "12abc", ""), or not a flag. Python sees ValueError.
class InvalidParameterValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A parameter value that reads as a number its type cannot hold
// ("99999999999" for a 32-bit integer, "1e999", a negative seed). Python sees
// IndexError.
class ParameterOutOfRange : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

}  // namespace quorvel
