#include "quorvel/distributed/tcp_collective.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "quorvel/common/errors.h"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kHelloMagic = 0x51564331;  // "QVC1"
constexpr uint32_t kOpAllReduce = 1;
constexpr uint32_t kOpBroadcast = 2;
constexpr uint32_t kOpAllGather = 3;

// How long a connection to rank 0 may take to present its hello and secret.
// A rank sends them as soon as it connects; a stranger is dropped when this
// ends, whatever the job's timeout.
constexpr std::chrono::milliseconds kHandshakeWindow{1000};
// Hellos read side by side at most; the oldest gives way to a newcomer.
constexpr size_t kMaxPending = 64;
constexpr uint32_t kMaxSecretBytes = 4096;

// How long a receive keeps asking before it sleeps until data arrive.
constexpr std::chrono::microseconds kSpinBeforeSleep{500};

struct Header {
  uint32_t op;
  uint32_t pad;
  uint64_t bytes;
};

struct Hello {
  uint32_t magic;
  int32_t rank;
  int32_t world_size;
  uint32_t secret_bytes;
};

// Every byte is looked at whatever the first difference, so the time taken
// tells nothing about how much of a guess was right.
bool SameSecret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool IsWildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "*";
}

addrinfo* Resolve(const std::string& host, int32_t port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw TrainError("collective: cannot resolve host '" + host + "': " + gai_strerror(rc));
  }
  return found;
}

// Buffers that hold a whole histogram let a rank hand it over and go on
// without waiting for the other side to drain it. Set before the connection
// is made, so the window can grow to them; the system may cap them lower.
void SetLargeBuffers(int fd) {
  const int bytes = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

Clock::time_point DeadlineAfter(double seconds) {
  return Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

// Waits for `events` on fd until the deadline; false on timeout.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, RemainingMs(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Takes the `sent` bytes that a send accepted off the front of the `*count`
// pieces starting at `*next`.
void DropSent(size_t sent, iovec** next, int* count) {
  while (*count > 0 && sent >= (*next)->iov_len) {
    sent -= (*next)->iov_len;
    ++*next;
    --*count;
  }
  if (*count > 0) {
    (*next)->iov_base = static_cast<char*>((*next)->iov_base) + sent;
    (*next)->iov_len -= sent;
  }
}

// Charges the wall time of one collective call to its counters.
class CallTimer {
 public:
  CallTimer(int64_t& calls, double& seconds) : seconds_(seconds), start_(Clock::now()) { ++calls; }
  ~CallTimer() { seconds_ += std::chrono::duration<double>(Clock::now() - start_).count(); }
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

 private:
  double& seconds_;
  Clock::time_point start_;
};

std::string TimeoutText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", seconds);
  return text;
}

}  // namespace

TcpCollective::TcpCollective(int32_t rank, int32_t world_size, std::string secret, double timeout_seconds)
    : rank_(rank), world_size_(world_size), secret_(std::move(secret)), timeout_seconds_(timeout_seconds) {
  if (world_size < 1 || rank < 0 || rank >= world_size) {
    throw TrainError("collective: rank " + std::to_string(rank) + " is not in a world of " +
                     std::to_string(world_size));
  }
  if (!(timeout_seconds > 0.0)) throw TrainError("collective: the timeout must be positive");
}

TcpCollective::~TcpCollective() { Close(); }

void TcpCollective::Close() {
  const std::lock_guard<std::mutex> lock(fds_mutex_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (root_fd_ >= 0) ::close(root_fd_);
  for (int& fd : peer_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  listen_fd_ = -1;
  root_fd_ = -1;
}

void TcpCollective::Cancel() {
  const std::lock_guard<std::mutex> lock(fds_mutex_);
  cancelled_ = true;
  // shutdown, not close: the calling thread may be waiting on these very
  // descriptors, and a closed number could be reused under it.
  for (const int fd : peer_fds_) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  if (root_fd_ >= 0) ::shutdown(root_fd_, SHUT_RDWR);
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
}

void TcpCollective::Fail(const std::string& message) {
  Close();
  // Whatever a cancelled call ran into, the cause is the cancel.
  throw TrainError("collective (rank " + std::to_string(rank_) + " of " + std::to_string(world_size_) +
                   "): " + (cancelled_ ? std::string("the training was cancelled") : message));
}

std::unique_ptr<TcpCollective> TcpCollective::Listen(const std::string& host, int32_t port,
                                                     int32_t world_size, const std::string& secret,
                                                     double timeout_seconds) {
  if (IsWildcard(host)) {
    throw TrainError("collective: rank 0 must listen on the worker's own address, not '" + host + "'");
  }
  std::unique_ptr<TcpCollective> self(new TcpCollective(0, world_size, secret, timeout_seconds));
  self->peer_fds_.assign(world_size, -1);
  if (world_size == 1) return self;
  addrinfo* found = Resolve(host, port, true);
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    SetLargeBuffers(fd);  // accepted connections inherit them
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) throw TrainError("collective: cannot listen on " + host + ":" + std::to_string(port));
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  self->port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  self->listen_fd_ = fd;
  return self;
}

// A connection whose hello is still arriving.
struct TcpCollective::Pending {
  int fd = -1;
  Clock::time_point until;  // the end of its handshake window
  Hello hello{};
  std::string offered;      // the secret, once the hello is in
  size_t got = 0;           // bytes of hello then secret received
};

int32_t TcpCollective::ReadHello(Pending& pending) {
  size_t want = sizeof(Hello) + pending.offered.size();
  while (pending.got < want) {
    char* into = pending.got < sizeof(Hello) ? reinterpret_cast<char*>(&pending.hello) + pending.got
                                             : pending.offered.data() + (pending.got - sizeof(Hello));
    const size_t left = pending.got < sizeof(Hello) ? sizeof(Hello) - pending.got : want - pending.got;
    const ssize_t n = ::recv(pending.fd, into, left, MSG_DONTWAIT);
    if (n == 0) return -1;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    pending.got += static_cast<size_t>(n);
    if (pending.got == sizeof(Hello)) {
      // The header is judged before the secret is read: garbage goes at once.
      const Hello& h = pending.hello;
      if (h.magic != kHelloMagic || h.world_size != world_size_ || h.rank <= 0 || h.rank >= world_size_ ||
          h.secret_bytes > kMaxSecretBytes) {
        return -1;
      }
      pending.offered.assign(h.secret_bytes, '\0');
      want += h.secret_bytes;
    }
  }
  if (!SameSecret(pending.offered, secret_) || peer_fds_[pending.hello.rank] >= 0) return -1;
  return pending.hello.rank;
}

void TcpCollective::AcceptPeers() {
  if (rank_ != 0) return;
  const Clock::time_point deadline = DeadlineAfter(timeout_seconds_);
  // Hellos are read side by side with accepting, each against its own short
  // window: a stranger that sends nothing, or a byte at a time, is dropped
  // when its window ends and costs the job's deadline nothing.
  std::vector<Pending> pending;
  // Whatever ends the wait, no pending connection outlives it.
  struct CloseAll {
    std::vector<Pending>& pending;
    ~CloseAll() {
      for (const Pending& p : pending) ::close(p.fd);
    }
  } close_all{pending};
  std::vector<pollfd> polled;
  int32_t joined = 1;
  auto drop = [&](size_t i) {
    ::close(pending[i].fd);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (joined < world_size_) {
    const Clock::time_point now = Clock::now();
    for (size_t i = pending.size(); i-- > 0;) {
      if (pending[i].until <= now) drop(i);
    }
    if (cancelled_) Fail("cancelled");
    if (now >= deadline) {
      Fail(std::to_string(joined - 1) + " of " + std::to_string(world_size_ - 1) +
           " peers joined within the timeout of " + TimeoutText(timeout_seconds_) + " s");
    }
    Clock::time_point wake = deadline;
    polled.assign(1, pollfd{listen_fd_, POLLIN, 0});
    for (const Pending& p : pending) {
      polled.push_back(pollfd{p.fd, POLLIN, 0});
      wake = std::min(wake, p.until);
    }
    // At least a millisecond, so a window's last fraction is not spun away;
    // at most a tenth of a second, so a cancel is seen soon.
    const int rc = ::poll(polled.data(), polled.size(), std::clamp(RemainingMs(wake), 1, 100));
    if (rc < 0 && errno != EINTR) Fail(std::string("waiting for peers failed: ") + std::strerror(errno));
    if (rc <= 0) continue;
    for (size_t i = pending.size(); i-- > 0;) {
      if (polled[i + 1].revents == 0) continue;
      const int32_t rank = ReadHello(pending[i]);
      if (rank == 0) continue;
      if (rank < 0) {
        drop(i);
        continue;
      }
      const int fd = pending[i].fd;
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      SetNoDelay(fd);
      {
        const std::lock_guard<std::mutex> lock(fds_mutex_);
        peer_fds_[rank] = fd;
      }
      const uint8_t welcome = 1;
      SendAll(fd, rank, &welcome, 1);
      ++joined;
    }
    if (polled[0].revents != 0 && joined < world_size_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A flood of strangers costs the oldest its window, not a rank its place.
      if (pending.size() >= kMaxPending) drop(0);
      Pending p;
      p.fd = fd;
      p.until = Clock::now() + kHandshakeWindow;
      pending.push_back(std::move(p));
    }
  }
  // Strangers still talking, and anyone who connects later, get no answer
  // (close_all drops the first).
  const std::lock_guard<std::mutex> lock(fds_mutex_);
  ::close(listen_fd_);
  listen_fd_ = -1;
}

std::unique_ptr<TcpCollective> TcpCollective::Connect(const std::string& host, int32_t port,
                                                      int32_t rank, int32_t world_size,
                                                      const std::string& secret,
                                                      double timeout_seconds) {
  std::unique_ptr<TcpCollective> self = Unjoined(rank, world_size, secret, timeout_seconds);
  self->Join(host, port);
  return self;
}

std::unique_ptr<TcpCollective> TcpCollective::Unjoined(int32_t rank, int32_t world_size,
                                                       const std::string& secret, double timeout_seconds) {
  std::unique_ptr<TcpCollective> self(new TcpCollective(rank, world_size, secret, timeout_seconds));
  if (rank == 0) throw TrainError("collective: rank 0 listens; it does not connect");
  return self;
}

void TcpCollective::Join(const std::string& host, int32_t port) {
  if (root_fd_ >= 0) throw TrainError("collective: this rank has joined already");
  const Clock::time_point deadline = DeadlineAfter(timeout_seconds_);
  int fd = -1;
  // Rank 0 may not be listening yet: retry until the deadline or a cancel.
  while (fd < 0) {
    if (cancelled_) Fail("cancelled");
    addrinfo* found = Resolve(host, port, false);
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      SetLargeBuffers(fd);
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    freeaddrinfo(found);
    if (fd >= 0) break;
    if (RemainingMs(deadline) == 0) {
      throw TrainError("collective (rank " + std::to_string(rank_) + "): cannot reach rank 0 at " + host +
                       ":" + std::to_string(port) + " within the timeout of " +
                       TimeoutText(timeout_seconds_) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  SetNoDelay(fd);
  {
    // A cancel from here on shuts this connection down under the hello.
    const std::lock_guard<std::mutex> lock(fds_mutex_);
    root_fd_ = fd;
    if (cancelled_) ::shutdown(fd, SHUT_RDWR);
  }
  const Hello hello{kHelloMagic, rank_, world_size_, static_cast<uint32_t>(secret_.size())};
  SendAll(fd, 0, &hello, sizeof(hello));
  SendAll(fd, 0, secret_.data(), secret_.size());
  uint8_t welcome = 0;
  RecvAll(fd, 0, &welcome, 1);
}

void TcpCollective::SendAll(int fd, int32_t peer, const void* data, size_t bytes) {
  SendParts(fd, peer, nullptr, 0, data, bytes);
}

void TcpCollective::SendParts(int fd, int32_t peer, const void* head, size_t head_bytes, const void* body,
                              size_t body_bytes) {
  const Clock::time_point deadline = DeadlineAfter(timeout_seconds_);
  // Header and body leave in one call, so a small message is one segment.
  iovec parts[2] = {{const_cast<void*>(head), head_bytes}, {const_cast<void*>(body), body_bytes}};
  iovec* next = head_bytes > 0 ? parts : parts + 1;
  int count = head_bytes > 0 ? 2 : 1;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      DropSent(static_cast<size_t>(n), &next, &count);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (!WaitFor(fd, POLLOUT, deadline)) {
        Fail("rank " + std::to_string(peer) + " took nothing for " + TimeoutText(timeout_seconds_) + " s");
      }
      continue;
    }
    Fail("the connection to rank " + std::to_string(peer) + " was lost");
  }
  bytes_sent_ += static_cast<int64_t>(head_bytes + body_bytes);
}

void TcpCollective::RecvAll(int fd, int32_t peer, void* data, size_t bytes) {
  const Clock::time_point deadline = DeadlineAfter(timeout_seconds_);
  char* at = static_cast<char*>(data);
  size_t left = bytes;
  const Clock::time_point spin_until = Clock::now() + kSpinBeforeSleep;
  // Read first, wait only when nothing is there: most of a large message is
  // already queued when its first bytes arrive.
  while (left > 0) {
    const ssize_t n = ::recv(fd, at, left, MSG_DONTWAIT);
    if (n > 0) {
      at += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // The other ranks are usually less than a millisecond away: asking
      // again for that long costs a core that has nothing else to do (a
      // runnable thread gets it at each yield), while sleeping costs a
      // wake-up that can take as long on a virtual machine.
      if (Clock::now() < spin_until) {
        std::this_thread::yield();
        continue;
      }
      if (!WaitFor(fd, POLLIN, deadline)) {
        Fail("no answer from rank " + std::to_string(peer) + " within the timeout of " +
             TimeoutText(timeout_seconds_) + " s");
      }
      continue;
    }
    Fail("the connection to rank " + std::to_string(peer) + " was closed (the rank failed or stopped)");
  }
  bytes_received_ += static_cast<int64_t>(bytes);
}

void TcpCollective::SendMessage(int fd, int32_t peer, uint32_t op, const void* data, size_t bytes) {
  const Header header{op, 0, static_cast<uint64_t>(bytes)};
  SendParts(fd, peer, &header, sizeof(header), data, bytes);
}

size_t TcpCollective::RecvHeader(int fd, int32_t peer, uint32_t op) {
  Header header{};
  RecvAll(fd, peer, &header, sizeof(header));
  if (header.op != op) Fail("rank " + std::to_string(peer) + " is out of step (a different call)");
  return static_cast<size_t>(header.bytes);
}

std::vector<uint8_t> TcpCollective::RecvMessage(int fd, int32_t peer, uint32_t op) {
  std::vector<uint8_t> message(RecvHeader(fd, peer, op));
  RecvAll(fd, peer, message.data(), message.size());
  return message;
}

std::vector<std::vector<uint8_t>> TcpCollective::GatherAtRoot(uint32_t op, const void* data, size_t bytes) {
  std::vector<std::vector<uint8_t>> parts(world_size_);
  const auto* own = static_cast<const uint8_t*>(data);
  parts[0].assign(own, own + bytes);
  for (int32_t r = 1; r < world_size_; ++r) parts[r] = RecvMessage(peer_fds_[r], r, op);
  return parts;
}

void TcpCollective::ReplyToPeers(uint32_t op, const void* reply, size_t bytes) {
  for (int32_t r = 1; r < world_size_; ++r) SendMessage(peer_fds_[r], r, op, reply, bytes);
}

std::vector<uint8_t> TcpCollective::AskRoot(uint32_t op, const void* data, size_t bytes) {
  SendMessage(root_fd_, 0, op, data, bytes);
  return RecvMessage(root_fd_, 0, op);
}

void TcpCollective::AskRootInto(uint32_t op, void* data, size_t bytes, const char* what) {
  SendMessage(root_fd_, 0, op, data, bytes);
  // The answer goes straight into the caller's buffer: a large reduction is
  // neither copied nor allocated again.
  if (RecvHeader(root_fd_, 0, op) != bytes) Fail(std::string("rank 0 answered a ") + what + " of a different size");
  RecvAll(root_fd_, 0, data, bytes);
}

void TcpCollective::Swap(int fd, int32_t peer, uint32_t op, const void* data, size_t bytes, void* into) {
  const Clock::time_point deadline = DeadlineAfter(timeout_seconds_);
  const Header header{op, 0, static_cast<uint64_t>(bytes)};
  iovec out[2] = {{const_cast<Header*>(&header), sizeof(header)}, {const_cast<void*>(data), bytes}};
  iovec* next_out = out;
  int out_left = 2;
  Header theirs{};
  // The peer's header, then its buffer; the header is checked before the
  // buffer is read, so a call out of step fails at once.
  char* in_at = reinterpret_cast<char*>(&theirs);
  size_t in_left = sizeof(theirs);
  bool in_header = true;
  const Clock::time_point spin_until = Clock::now() + kSpinBeforeSleep;
  while (out_left > 0 || in_left > 0 || in_header) {
    bool moved = false;
    if (out_left > 0) {
      msghdr message{};
      message.msg_iov = next_out;
      message.msg_iovlen = static_cast<size_t>(out_left);
      const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        moved = true;
        bytes_sent_ += n;
        DropSent(static_cast<size_t>(n), &next_out, &out_left);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        Fail("the connection to rank " + std::to_string(peer) + " was lost");
      }
    }
    if (in_left > 0) {
      const ssize_t n = ::recv(fd, in_at, in_left, MSG_DONTWAIT);
      if (n > 0) {
        moved = true;
        in_at += n;
        in_left -= static_cast<size_t>(n);
        bytes_received_ += n;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        Fail("the connection to rank " + std::to_string(peer) + " was closed (the rank failed or stopped)");
      }
    }
    if (in_header && in_left == 0) {
      if (theirs.op != op) Fail("rank " + std::to_string(peer) + " is out of step (a different call)");
      if (theirs.bytes != bytes) Fail("rank " + std::to_string(peer) + " sent a reduction of a different size");
      in_header = false;
      in_at = static_cast<char*>(into);
      in_left = bytes;
      continue;
    }
    if (moved || (out_left == 0 && in_left == 0)) continue;
    if (Clock::now() < spin_until) {
      std::this_thread::yield();
      continue;
    }
    const short events = static_cast<short>((in_left > 0 ? POLLIN : 0) | (out_left > 0 ? POLLOUT : 0));
    if (!WaitFor(fd, events, deadline)) {
      Fail("no answer from rank " + std::to_string(peer) + " within the timeout of " +
           TimeoutText(timeout_seconds_) + " s");
    }
  }
}

void TcpCollective::AllReduce(void* data, size_t bytes, FoldFn fold) {
  if (world_size_ == 1) return;
  if (cancelled_) Fail("cancelled");
  const CallTimer timer(calls_, call_seconds_);
  if (part_.size() < bytes) part_.resize(bytes);
  if (world_size_ == 2) {
    // Two ranks swap their buffers and each folds rank 0's then rank 1's:
    // one crossing of the wire instead of the hub's two.
    Swap(rank_ == 0 ? peer_fds_[1] : root_fd_, 1 - rank_, kOpAllReduce, data, bytes, part_.data());
    if (rank_ == 0) {
      fold(data, part_.data(), bytes);
    } else {
      fold(part_.data(), data, bytes);
      std::memcpy(data, part_.data(), bytes);
    }
    return;
  }
  if (rank_ != 0) return AskRootInto(kOpAllReduce, data, bytes, "reduction");
  // acc = rank 0's buffer, then each rank's folded in, in rank order, as it
  // arrives; one buffer, reused from call to call, holds the rank's part.
  for (int32_t r = 1; r < world_size_; ++r) {
    if (RecvHeader(peer_fds_[r], r, kOpAllReduce) != bytes) {
      Fail("rank " + std::to_string(r) + " sent a reduction of a different size");
    }
    RecvAll(peer_fds_[r], r, part_.data(), bytes);
    fold(data, part_.data(), bytes);
  }
  ReplyToPeers(kOpAllReduce, data, bytes);
}

void TcpCollective::Broadcast(void* data, size_t bytes, int32_t root) {
  if (world_size_ == 1) return;
  if (cancelled_) Fail("cancelled");
  const CallTimer timer(calls_, call_seconds_);
  if (root < 0 || root >= world_size_) Fail("broadcast from rank " + std::to_string(root) + " of no such rank");
  if (rank_ != 0) return AskRootInto(kOpBroadcast, data, bytes, "broadcast");
  const std::vector<std::vector<uint8_t>> parts = GatherAtRoot(kOpBroadcast, data, bytes);
  if (parts[root].size() != bytes) Fail("rank " + std::to_string(root) + " broadcast a different size");
  if (root != 0) std::memcpy(data, parts[root].data(), bytes);
  ReplyToPeers(kOpBroadcast, data, bytes);
}

std::vector<std::vector<uint8_t>> TcpCollective::AllGather(const void* data, size_t bytes) {
  if (world_size_ == 1) {
    const auto* own = static_cast<const uint8_t*>(data);
    return {std::vector<uint8_t>(own, own + bytes)};
  }
  if (cancelled_) Fail("cancelled");
  const CallTimer timer(calls_, call_seconds_);
  std::vector<std::vector<uint8_t>> parts;
  std::vector<uint8_t> packed;
  if (rank_ == 0) {
    parts = GatherAtRoot(kOpAllGather, data, bytes);
    // Packed as world_size sizes, then the parts end to end.
    packed.resize(sizeof(uint64_t) * world_size_);
    for (int32_t r = 0; r < world_size_; ++r) {
      const uint64_t size = parts[r].size();
      std::memcpy(packed.data() + sizeof(uint64_t) * r, &size, sizeof(size));
      packed.insert(packed.end(), parts[r].begin(), parts[r].end());
    }
    ReplyToPeers(kOpAllGather, packed.data(), packed.size());
    return parts;
  }
  packed = AskRoot(kOpAllGather, data, bytes);
  parts.resize(world_size_);
  size_t at = sizeof(uint64_t) * world_size_;
  if (packed.size() < at) Fail("rank 0 sent a malformed gather");
  for (int32_t r = 0; r < world_size_; ++r) {
    uint64_t size = 0;
    std::memcpy(&size, packed.data() + sizeof(uint64_t) * r, sizeof(size));
    if (size > packed.size() - at) Fail("rank 0 sent a malformed gather");
    parts[r].assign(packed.begin() + static_cast<std::ptrdiff_t>(at),
                    packed.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return parts;
}

}  // namespace quorvel
