#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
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

// 24 MB per rank outgrows the socket buffers, so every send and receive is
// cut into pieces; each element must still be folded in rank order, on every
// rank. The fold acc = 3 * acc + part tells any other order apart (two ranks
// swap their buffers instead of going through the hub: both paths are run).
class LargeReduction : public ::testing::TestWithParam<int32_t> {};

TEST_P(LargeReduction, ArrivesWholeAndInRankOrder) {
  constexpr size_t kCount = 3 << 20;
  const int32_t world_size = GetParam();
  std::mutex mutex;
  int checked = 0;
  RunWorld(world_size, 30.0, [&](TcpCollective& collective) {
    const int32_t rank = collective.Rank();
    std::vector<double> values(kCount);
    for (size_t i = 0; i < kCount; ++i) values[i] = static_cast<double>(i % 5 + 7 * rank);
    collective.AllReduce(values.data(), values.size() * sizeof(double), [](void* acc, const void* part, size_t bytes) {
      auto* a = static_cast<double*>(acc);
      const auto* p = static_cast<const double*>(part);
      for (size_t k = 0; k < bytes / sizeof(double); ++k) a[k] = 3.0 * a[k] + p[k];
    });
    size_t wrong = 0;
    for (size_t i = 0; i < kCount; ++i) {
      double expected = 0.0;
      for (int32_t r = 0; r < world_size; ++r) expected = 3.0 * expected + static_cast<double>(i % 5 + 7 * r);
      wrong += values[i] != expected;
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(wrong, 0u) << "rank " << rank;
    EXPECT_EQ(collective.Calls(), 1);
    EXPECT_GT(collective.CallSeconds(), 0.0);
    ++checked;
  });
  EXPECT_EQ(checked, world_size);
}

INSTANTIATE_TEST_SUITE_P(WorldSizes, LargeReduction, ::testing::Values(2, 3));

TEST(TcpCollectiveTest, RefusesAWildcardAddress) {
  EXPECT_THROW(TcpCollective::Listen("0.0.0.0", 0, 2, "s", 1.0), TrainError);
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
    });
    EXPECT_EQ(value, 3.0);
  });
  root->AcceptPeers();
  double value = 1.0;
  root->AllReduce(&value, sizeof(value), [](void* acc, const void* in, size_t) {
    *static_cast<double*>(acc) += *static_cast<const double*>(in);
  });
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
        collective.AllReduce(&value, sizeof(value), [](void*, const void*, size_t) {});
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
