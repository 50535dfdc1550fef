// Two processes on loopback, one all-reduce after another: microseconds per
// call for a small sum and for a histogram-sized buffer.
//   bench_collective [calls=2000] [doubles=38400]

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/distributed/tcp_collective.h"

namespace {

using quorvel::TcpCollective;

// Both processes pass the same secret to Listen and Connect.
const std::string kSecret = "bench-collective-secret";

double MicrosPerCall(TcpCollective& collective, size_t doubles, int calls) {
  std::vector<double> buffer(doubles, 1.0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    // The reducer adds the incoming part to the accumulator element by element. The last argument
    // gives the element size of 8 bytes.
    collective.AllReduce(buffer.data(), buffer.size() * sizeof(double), [](void* acc, const void* part, size_t bytes) {
      auto* a = static_cast<double*>(acc);
      const auto* p = static_cast<const double*>(part);
      for (size_t k = 0; k < bytes / sizeof(double); ++k) a[k] += p[k];
    }, sizeof(double));
  }
  // Total elapsed microseconds divided by the number of calls gives the mean per call.
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const size_t doubles = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 38400;
  // The listener binds port 0 before the fork, and Port() reports the port it actually got, so the
  // child inherits a known port. The group has 2 members.
  std::unique_ptr<TcpCollective> root = TcpCollective::Listen("127.0.0.1", 0, 2, kSecret, 30.0);
  const int32_t port = root->Port();
  const pid_t child = fork();
  std::unique_ptr<TcpCollective> own;
  if (child == 0) {
    // The child drops its inherited copy of the listener and connects as rank 1.
    root.reset();
    own = TcpCollective::Connect("127.0.0.1", port, 1, 2, kSecret, 30.0);
  } else {
    // The parent accepts the child and then acts as its own participant.
    root->AcceptPeers();
    own = std::move(root);
  }
  // Both processes make the same calls in the same order, first 2 doubles (16 B), then the large
  // buffer.
  const double small = MicrosPerCall(*own, 2, calls);
  const double large = MicrosPerCall(*own, doubles, calls);
  if (child == 0) {
    own.reset();
    // _Exit ends the child without running destructors or atexit handlers it inherited from the
    // parent. Only the parent prints.
    std::_Exit(0);
  }
  // The parent reaps the child before it prints the result.
  waitpid(child, nullptr, 0);
  std::printf("all-reduce over 2 processes: 16 B %.1f us, %zu B %.1f us per call\n", small,
              doubles * sizeof(double), large);
  return 0;
}
