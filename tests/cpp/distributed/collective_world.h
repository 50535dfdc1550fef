#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/distributed/tcp_collective.h"

namespace quorvel {

// Runs body(collective) on `world_size` ranks, each a thread joined over
// loopback; rethrows nothing, so each body records its own outcome.
inline void RunWorld(int32_t world_size, double timeout_seconds,
                     const std::function<void(TcpCollective&)>& body) {
  std::unique_ptr<TcpCollective> root =
      TcpCollective::Listen("127.0.0.1", 0, world_size, "job-secret", timeout_seconds);
  const int32_t port = root->Port();
  std::vector<std::thread> peers;
  for (int32_t rank = 1; rank < world_size; ++rank) {
    peers.emplace_back([&, rank] {
      std::unique_ptr<TcpCollective> peer =
          TcpCollective::Connect("127.0.0.1", port, rank, world_size, "job-secret", timeout_seconds);
      body(*peer);
    });
  }
  root->AcceptPeers();
  body(*root);
  for (std::thread& t : peers) t.join();
}

}  // namespace quorvel
