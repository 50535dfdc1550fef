#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "distributed/collective_world.h"
#include "quorvel/common/errors.h"
#include "quorvel/distributed/tcp_collective.h"

namespace quorvel {
namespace {

TEST(TcpCollectiveTest, BroadcastAndGatherOfUnequalSizes) {
  std::mutex mutex;
  int checked = 0;
  RunWorld(3, 10.0, [&](TcpCollective& collective) {
    const int32_t rank = collective.Rank();
    int64_t word = rank == 2 ? 42 : -1;
    collective.Broadcast(&word, sizeof(word), 2);
    const std::string mine(static_cast<size_t>(rank) * 3, static_cast<char>('a' + rank));
    const auto parts = collective.AllGather(mine.data(), mine.size());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(word, 42);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(parts[0].empty());
    EXPECT_EQ(std::string(parts[2].begin(), parts[2].end()), "ccc" "ccc");
    EXPECT_GT(collective.BytesSent(), 0);
    ++checked;
  });
  EXPECT_EQ(checked, 3);
}

// The fold acc = 3 * acc + part tells any order but the rank order apart.
void FoldTimesThree(void* acc, const void* part, size_t bytes) {
  auto* a = static_cast<double*>(acc);
  const auto* p = static_cast<const double*>(part);
  for (size_t k = 0; k < bytes / sizeof(double); ++k) a[k] = 3.0 * a[k] + p[k];
}

double ValueOf(size_t i, int32_t rank) { return static_cast<double>(i % 5 + 7 * rank); }

double FoldedValue(size_t i, int32_t world_size) {
  double expected = 0.0;
  for (int32_t r = 0; r < world_size; ++r) expected = 3.0 * expected + ValueOf(i, r);
  return expected;
}

// 24 MB per rank outgrows the socket buffers, so every send and receive is
// cut into pieces; each element must still be folded in rank order, on every
// rank. Two ranks swap their buffers, more cut a large reduction into pieces
// and fold a small one whole on each rank: every path is run.
class Reduction : public ::testing::TestWithParam<std::tuple<int32_t, size_t>> {};

TEST_P(Reduction, ArrivesWholeAndInRankOrder) {
  const auto [world_size, count] = GetParam();
  std::mutex mutex;
  int checked = 0;
  RunWorld(world_size, 30.0, [&](TcpCollective& collective) {
    const int32_t rank = collective.Rank();
    const int64_t setup_calls = collective.Calls();
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = ValueOf(i, rank);
    collective.AllReduce(values.data(), values.size() * sizeof(double), &FoldTimesThree, sizeof(double));
    size_t wrong = 0;
    for (size_t i = 0; i < count; ++i) wrong += values[i] != FoldedValue(i, world_size);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(wrong, 0u) << "rank " << rank;
    EXPECT_EQ(collective.Calls() - setup_calls, 1);
    EXPECT_GT(collective.CallSeconds(), 0.0);
    ++checked;
  });
  EXPECT_EQ(checked, world_size);
}

INSTANTIATE_TEST_SUITE_P(WorldSizes, Reduction,
                         ::testing::Combine(::testing::Values(2, 3, 5), ::testing::Values(size_t{3} << 20, 50)));

// Each rank ends with its own piece and the shared tail folded in rank
// order, keeps its values elsewhere, and moves only its own piece and the
// tail to and from each peer (uneven pieces, one of them empty).
TEST(TcpCollectiveTest, ReduceScatterMovesOnlyEachRanksPiece) {
  constexpr int32_t kWorld = 4;
  constexpr size_t kCount = 4000;
  constexpr size_t kShared = 3;
  const std::vector<size_t> cuts = {0, 1000, 1000, 2500, kCount - kShared};
  std::vector<size_t> bounds;
  for (const size_t c : cuts) bounds.push_back(c * sizeof(double));
  std::mutex mutex;
  int checked = 0;
  RunWorld(kWorld, 30.0, [&](TcpCollective& collective) {
    const int32_t rank = collective.Rank();
    std::vector<double> values(kCount);
    for (size_t i = 0; i < kCount; ++i) values[i] = ValueOf(i, rank);
    const int64_t sent = collective.BytesSent();
    const int64_t received = collective.BytesReceived();
    collective.ReduceScatter(values.data(), kCount * sizeof(double), bounds, &FoldTimesThree);
    const auto own = [&](size_t i) { return (i >= cuts[rank] && i < cuts[rank + 1]) || i >= cuts[kWorld]; };
    size_t wrong = 0;
    for (size_t i = 0; i < kCount; ++i) wrong += values[i] != (own(i) ? FoldedValue(i, kWorld) : ValueOf(i, rank));
    int64_t expect_sent = 0;
    for (int32_t t = 0; t < kWorld; ++t) {
      if (t != rank) expect_sent += 16 + static_cast<int64_t>(bounds[t + 1] - bounds[t] + kShared * sizeof(double));
    }
    const int64_t expect_received =
        (kWorld - 1) * (16 + static_cast<int64_t>(bounds[rank + 1] - bounds[rank] + kShared * sizeof(double)));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(wrong, 0u) << "rank " << rank;
    EXPECT_EQ(collective.BytesSent() - sent, expect_sent) << "rank " << rank;
    EXPECT_EQ(collective.BytesReceived() - received, expect_received) << "rank " << rank;
    ++checked;
  });
  EXPECT_EQ(checked, kWorld);
}

TEST(TcpCollectiveTest, RefusesAWildcardAddress) {
  EXPECT_THROW(TcpCollective::Listen("0.0.0.0", 0, 2, "s", 1.0), TrainError);
}

int ConnectLoopback(int32_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

// Strangers that connect before the ranks and then send nothing, a byte
// every 200 ms of a plausible hello, or garbage, are each dropped unanswered
// at the end of their short handshake window at the latest; the ranks,
// queued behind them before rank 0 accepts anyone, still join, and the
// rendezvous ends long before the job's timeout.
TEST(TcpCollectiveTest, StrangersDoNotHoldTheRendezvous) {
  constexpr double kTimeout = 30.0;
  constexpr int32_t kWorld = 3;
  auto root = TcpCollective::Listen("127.0.0.1", 0, kWorld, "job-secret", kTimeout);
  const int32_t port = root->Port();
  const int silent = ConnectLoopback(port);
  const int trickling = ConnectLoopback(port);
  const int garbage = ConnectLoopback(port);
  const char noise[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(garbage, noise, sizeof(noise), MSG_NOSIGNAL);
  std::thread trickler([&] {
    const uint32_t hello[4] = {0x51564331, 1, kWorld, 10};
    const auto* bytes = reinterpret_cast<const char*>(hello);
    // Stops when rank 0 drops it, or after 60 bytes (12 s) whatever happens.
    for (size_t i = 0; i < 60; ++i) {
      if (::send(trickling, bytes + i % sizeof(hello), 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::mutex mutex;
  std::vector<double> sums;
  auto reduce = [&](TcpCollective& collective) {
    double value = collective.Rank() + 1.0;
    collective.AllReduce(&value, sizeof(value), [](void* acc, const void* in, size_t) {
      *static_cast<double*>(acc) += *static_cast<const double*>(in);
    }, sizeof(double));
    std::lock_guard<std::mutex> lock(mutex);
    sums.push_back(value);
  };
  std::vector<std::thread> ranks;
  for (int32_t rank = 1; rank < kWorld; ++rank) {
    ranks.emplace_back([&, rank] {
      try {
        reduce(*TcpCollective::Connect("127.0.0.1", port, rank, kWorld, "job-secret", kTimeout));
      } catch (const TrainError& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  // Every connection is queued before the first accept, the strangers first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  root->AcceptPeers();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  reduce(*root);
  for (std::thread& t : ranks) t.join();
  EXPECT_EQ(sums, std::vector<double>(kWorld, 6.0));
  EXPECT_LT(seconds, kTimeout / 3);
  // Each stranger was closed without a word (no welcome byte; garbage may
  // see a reset for the bytes it left unread).
  for (const int fd : {silent, garbage}) {
    char reply = 0;
    EXPECT_LE(::recv(fd, &reply, 1, 0), 0);
  }
  trickler.join();
  for (const int fd : {silent, trickling, garbage}) ::close(fd);
}

// A stranger with the wrong secret is dropped unanswered; the rank with the
// right one joins after it.
TEST(TcpCollectiveTest, WrongSecretIsDropped) {
  auto root = TcpCollective::Listen("127.0.0.1", 0, 2, "right-secret", 5.0);
  const int32_t port = root->Port();
  bool stranger_answered = true;
  std::thread stranger([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string wrong = "wrong-secret";
    const uint32_t hello[4] = {0x51564331, 1, 2, static_cast<uint32_t>(wrong.size())};
    ::send(fd, hello, sizeof(hello), MSG_NOSIGNAL);
    ::send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL);
    char reply = 0;
    stranger_answered = ::recv(fd, &reply, 1, 0) > 0;  // 0: closed without a word
    ::close(fd);
    auto peer = TcpCollective::Connect("127.0.0.1", port, 1, 2, "right-secret", 5.0);
    double value = 2.0;
    peer->AllReduce(&value, sizeof(value), [](void* acc, const void* in, size_t) {
      *static_cast<double*>(acc) += *static_cast<const double*>(in);
    }, sizeof(double));
    EXPECT_EQ(value, 3.0);
  });
  root->AcceptPeers();
  double value = 1.0;
  root->AllReduce(&value, sizeof(value), [](void* acc, const void* in, size_t) {
    *static_cast<double*>(acc) += *static_cast<const double*>(in);
  }, sizeof(double));
  stranger.join();
  EXPECT_FALSE(stranger_answered);
  EXPECT_EQ(value, 3.0);
}

// A silent rank makes rank 0 fail at the timeout; a rank that closes makes
// its peer fail at once. Both messages name the rank.
TEST(TcpCollectiveTest, SilentOrVanishedRankFailsClearly) {
  for (const bool vanish : {false, true}) {
    std::string root_error;
    const auto start = std::chrono::steady_clock::now();
    RunWorld(2, 0.5, [&](TcpCollective& collective) {
      if (collective.Rank() == 1) {
        if (vanish) collective.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(vanish ? 0 : 900));
        return;
      }
      int64_t value = 1;
      try {
        collective.AllReduce(&value, sizeof(value), [](void*, const void*, size_t) {}, sizeof(value));
      } catch (const TrainError& e) {
        root_error = e.what();
      }
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(root_error.find(vanish ? "connection to rank 1 was closed" : "no answer from rank 1 within"),
              std::string::npos)
        << root_error;
    EXPECT_LT(seconds, 5.0);
  }
}

// A cancel from another thread ends the call rank 0 is waiting in, with a
// message that says so, and rank 1 fails at once too (its first call may
// still complete on what rank 0 had sent before the cancel; its second
// cannot): neither waits out the 30 s timeout.
TEST(TcpCollectiveTest, CancelEndsPendingAndNextCalls) {
  std::mutex mutex;
  std::vector<std::string> errors;
  const auto start = std::chrono::steady_clock::now();
  RunWorld(2, 30.0, [&](TcpCollective& collective) {
    std::thread canceller;
    if (collective.Rank() == 0) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        collective.Cancel();
      });
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    int64_t value = 1;
    try {
      for (int call = 0; call < 2; ++call) {
        collective.AllReduce(&value, sizeof(value), [](void*, const void*, size_t) {}, sizeof(value));
      }
    } catch (const TrainError& e) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.push_back(std::to_string(collective.Rank()) + ": " + e.what());
    }
    if (canceller.joinable()) canceller.join();
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(errors.begin(), errors.end());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("0: collective (rank 0 of 2): the training was cancelled"), std::string::npos)
      << errors[0];
  EXPECT_NE(errors[1].find("connection to rank 0 was"), std::string::npos) << errors[1];
  EXPECT_LT(seconds, 10.0);
}

// A rank still trying to reach a rank 0 that never listens stops on a cancel,
// not at its timeout.
TEST(TcpCollectiveTest, CancelStopsARankStillJoining) {
  int32_t port = 0;
  {
    auto gone = TcpCollective::Listen("127.0.0.1", 0, 2, "s", 1.0);
    port = gone->Port();
  }
  auto rank = TcpCollective::Unjoined(1, 2, "s", 30.0);
  const auto start = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rank->Cancel();
  });
  try {
    rank->Join("127.0.0.1", port);
    ADD_FAILURE() << "Join returned without rank 0";
  } catch (const TrainError& e) {
    EXPECT_NE(std::string(e.what()).find("(rank 1 of 2): the training was cancelled"), std::string::npos)
        << e.what();
  }
  canceller.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
}

TEST(TcpCollectiveTest, MissingPeerFailsTheRendezvous) {
  auto root = TcpCollective::Listen("127.0.0.1", 0, 3, "s", 0.3);
  try {
    root->AcceptPeers();
    FAIL() << "AcceptPeers returned without peers";
  } catch (const TrainError& e) {
    EXPECT_NE(std::string(e.what()).find("0 of 2 peers joined"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quorvel
