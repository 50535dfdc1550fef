#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorvel/common/collective.h"

namespace quorvel {

// Collective over TCP. Ranks meet in a star: rank 0 listens, every other
// rank connects to it. With more than two ranks each pair of ranks then
// connects too (a rank listens on the address it reaches rank 0 from, and
// the higher rank of a pair dials the lower), so every call is a direct
// exchange between the ranks involved and no rank relays for the others:
// a reduction of B bytes costs each rank about 2B(R - 1)/R on the wire in
// pieces (reduce-scatter, then all-gather of the folded pieces), or, when
// small, one exchange of the whole buffer with each peer and a local fold.
// Two ranks swap their buffers and both fold: one crossing. Broadcast still
// goes through rank 0.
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
  // Waits until all world_size - 1 peers have joined (and, past two ranks,
  // connected to each other); throws TrainError at the timeout. Hellos are read while accepting, each connection within a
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
  void AllReduce(void* data, size_t bytes, FoldFn fold, size_t unit) override;
  void ReduceScatter(void* data, size_t bytes, const std::vector<size_t>& bounds, FoldFn fold) override;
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
  // Reads what has arrived of a connection's hello; the rank it presents
  // once whole and right (a rank above this one), 0 while it is arriving,
  // -1 to drop it.
  int32_t ReadHello(Pending& pending);
  // Takes the connections of every rank above this one on listen_fd_, then
  // closes it.
  void AcceptRanksAbove();
  // Connects to `peer` listening at host:port, retrying until the timeout,
  // and presents this rank; the connection lands in `*slot`.
  void Dial(const std::string& host, int32_t port, int32_t peer, int* slot);
  // Listens on host:port (0: any free port) at listen_fd_; returns the port.
  int32_t OpenListener(const std::string& host, int32_t port);
  // Past two ranks, once the star stands: every pair of ranks connects.
  void JoinMesh();
  // The connection to `peer`.
  int FdOf(int32_t peer) const { return rank_ != 0 && peer == 0 ? root_fd_ : peer_fds_[peer]; }

  // Rank 0: every rank's message of this call, in rank order (its own first).
  std::vector<std::vector<uint8_t>> GatherAtRoot(uint32_t op, const void* data, size_t bytes);
  // Rank 0: sends `reply` to every peer.
  void ReplyToPeers(uint32_t op, const void* reply, size_t bytes);
  // Ranks above 0: sends this rank's message, returns rank 0's reply.
  std::vector<uint8_t> AskRoot(uint32_t op, const void* data, size_t bytes);
  // AskRoot whose answer, `bytes` long like the question, replaces `data`.
  void AskRootInto(uint32_t op, void* data, size_t bytes, const char* what);
  // Every rank's bytes in rank order, through rank 0.
  std::vector<std::vector<uint8_t>> StarAllGather(const void* data, size_t bytes);

  struct Transfer;
  // Sends each transfer's parts to its peer while receiving the peer's
  // message of the same call, all peers at once; `what` names the call in
  // errors.
  void Exchange(uint32_t op, std::vector<Transfer>& transfers, const char* what);
  // Every rank's `bytes`, straight from each peer; `expect`, unless
  // SIZE_MAX, is the size every rank must send.
  std::vector<std::vector<uint8_t>> MeshAllGather(uint32_t op, const void* data, size_t bytes, size_t expect);
  // ReduceScatter over the mesh, then (when `gather`) every rank's folded
  // piece to every other, which makes it an all-reduce.
  void ScatterFold(uint32_t op, void* data, size_t bytes, const std::vector<size_t>& bounds, FoldFn fold,
                   bool gather);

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
  std::vector<int> peer_fds_;       // index r is rank r's socket (rank 0's is root_fd_; own unused)
  int64_t bytes_sent_ = 0;
  int64_t bytes_received_ = 0;
  std::vector<uint8_t> part_;      // the other rank's part of the reduction being folded
  std::vector<uint8_t> slots_;     // every rank's piece of a reduce-scatter, in rank order
  int64_t calls_ = 0;
  double call_seconds_ = 0.0;
};

}  // namespace quorvel
