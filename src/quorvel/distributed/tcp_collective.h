#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorvel/common/collective.h"

namespace quorvel {

// Collective over TCP in a star: every rank above 0 keeps one connection to
// rank 0, which receives the ranks' buffers in rank order, folds them, and
// sends the result back to each. Two messages per rank and call, so a call
// costs one round trip whatever the number of ranks; rank 0 carries
// (ranks - 1) times the traffic of the others. Two ranks instead swap their
// buffers and both fold: a reduction then costs one crossing, not two.
//
// A connection opens with the job's secret, compared in constant time; a
// wrong secret, rank or size drops the connection. Every wait is bounded by
// the timeout, after which the call throws TrainError naming the rank. A
// failing rank closes its sockets, so its peers fail at their next call
// instead of waiting out the timeout.
class TcpCollective : public Collective {
 public:
  // Rank 0: listens on `host` (a numeric or named address, never a
  // wildcard) at `port` (0 = any free port; see Port()). Peers are accepted
  // by AcceptPeers.
  static std::unique_ptr<TcpCollective> Listen(const std::string& host, int32_t port,
                                               int32_t world_size, const std::string& secret,
                                               double timeout_seconds);
  // Waits until all world_size - 1 peers have joined; throws TrainError at
  // the timeout. Hellos are read while accepting, each connection within a
  // handshake window of a second: one that has not presented the job's
  // secret by then, or presents anything else, is dropped unanswered.
  void AcceptPeers();

  // Ranks 1 .. world_size - 1: connects to rank 0 and joins.
  static std::unique_ptr<TcpCollective> Connect(const std::string& host, int32_t port,
                                                int32_t rank, int32_t world_size,
                                                const std::string& secret,
                                                double timeout_seconds);
  // Connect in two steps, so another thread holds the rank (to Cancel it)
  // while it is still reaching rank 0: Unjoined makes it, Join connects.
  static std::unique_ptr<TcpCollective> Unjoined(int32_t rank, int32_t world_size, const std::string& secret,
                                                 double timeout_seconds);
  void Join(const std::string& host, int32_t port);

  ~TcpCollective() override;
  TcpCollective(const TcpCollective&) = delete;
  TcpCollective& operator=(const TcpCollective&) = delete;

  int32_t Rank() const override { return rank_; }
  int32_t WorldSize() const override { return world_size_; }
  void AllReduce(void* data, size_t bytes, FoldFn fold) override;
  void Broadcast(void* data, size_t bytes, int32_t root) override;
  std::vector<std::vector<uint8_t>> AllGather(const void* data, size_t bytes) override;

  // The port rank 0 listens on.
  int32_t Port() const { return port_; }
  // Payload and header bytes this rank has sent and received.
  int64_t BytesSent() const { return bytes_sent_; }
  int64_t BytesReceived() const { return bytes_received_; }
  // Collective calls made, and the wall seconds spent inside them (the
  // transfers and the wait for the slowest rank).
  int64_t Calls() const { return calls_; }
  double CallSeconds() const { return call_seconds_; }
  // Closes every socket: peers fail at their next call. Only the thread
  // that makes this rank's calls may close.
  void Close();
  // From any thread: shuts every connection down without freeing it, so
  // this rank's pending or next call, and its peers', fail at once and say
  // the training was cancelled.
  void Cancel();

 private:
  TcpCollective(int32_t rank, int32_t world_size, std::string secret, double timeout_seconds);

  struct Pending;
  // Rank 0: reads what has arrived of a connection's hello; the rank it
  // presents once whole and right, 0 while it is arriving, -1 to drop it.
  int32_t ReadHello(Pending& pending);

  // Rank 0: every rank's message of this call, in rank order (its own first).
  std::vector<std::vector<uint8_t>> GatherAtRoot(uint32_t op, const void* data, size_t bytes);
  // Rank 0: sends `reply` to every peer.
  void ReplyToPeers(uint32_t op, const void* reply, size_t bytes);
  // Ranks above 0: sends this rank's message, returns rank 0's reply.
  std::vector<uint8_t> AskRoot(uint32_t op, const void* data, size_t bytes);
  // Sends this rank's message to `peer` while receiving the peer's buffer
  // of the same call and size into `into`, both at once.
  void Swap(int fd, int32_t peer, uint32_t op, const void* data, size_t bytes, void* into);
  // AskRoot whose answer, `bytes` long like the question, replaces `data`.
  void AskRootInto(uint32_t op, void* data, size_t bytes, const char* what);

  void SendAll(int fd, int32_t peer, const void* data, size_t bytes);
  // Sends `head` then `body` as one stream (head may be empty).
  void SendParts(int fd, int32_t peer, const void* head, size_t head_bytes, const void* body, size_t body_bytes);
  void RecvAll(int fd, int32_t peer, void* data, size_t bytes);
  void SendMessage(int fd, int32_t peer, uint32_t op, const void* data, size_t bytes);
  // The next message's length, after checking it belongs to this call.
  size_t RecvHeader(int fd, int32_t peer, uint32_t op);
  std::vector<uint8_t> RecvMessage(int fd, int32_t peer, uint32_t op);
  [[noreturn]] void Fail(const std::string& message);

  int32_t rank_;
  int32_t world_size_;
  std::string secret_;
  double timeout_seconds_;
  std::atomic<bool> cancelled_{false};
  std::mutex fds_mutex_;            // Close against Cancel
  int listen_fd_ = -1;
  int32_t port_ = 0;
  int root_fd_ = -1;                // ranks above 0
  std::vector<int> peer_fds_;       // rank 0: index r is rank r's socket (index 0 unused)
  int64_t bytes_sent_ = 0;
  int64_t bytes_received_ = 0;
  std::vector<uint8_t> part_;      // the other rank's part of the reduction being folded
  int64_t calls_ = 0;
  double call_seconds_ = 0.0;
};

}  // namespace quorvel
