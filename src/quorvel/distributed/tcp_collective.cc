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
constexpr uint32_t kOpReduceScatter = 4;
constexpr uint32_t kOpGatherPieces = 5;

// Reductions up to this size go whole to every peer and are folded by each
// rank: one exchange instead of a reduce-scatter and an all-gather, for a
// few more bytes.
constexpr size_t kSmallReduceBytes = 1024;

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
  peer_fds_.assign(static_cast<size_t>(world_size), -1);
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
  if (world_size == 1) return self;
  self->port_ = self->OpenListener(host, port);
  return self;
}

int32_t TcpCollective::OpenListener(const std::string& host, int32_t port) {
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
  {
    const std::lock_guard<std::mutex> lock(fds_mutex_);
    listen_fd_ = fd;
  }
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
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
      if (h.magic != kHelloMagic || h.world_size != world_size_ || h.rank <= rank_ || h.rank >= world_size_ ||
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
  AcceptRanksAbove();
  JoinMesh();
}

void TcpCollective::AcceptRanksAbove() {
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
  int32_t joined = rank_ + 1;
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
      Fail(std::to_string(joined - rank_ - 1) + " of " + std::to_string(world_size_ - rank_ - 1) +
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
  Dial(host, port, 0, &root_fd_);
  JoinMesh();
}

void TcpCollective::Dial(const std::string& host, int32_t port, int32_t peer, int* slot) {
  const Clock::time_point deadline = DeadlineAfter(timeout_seconds_);
  int fd = -1;
  // The peer may not be listening yet: retry until the deadline or a cancel.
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
      throw TrainError("collective (rank " + std::to_string(rank_) + "): cannot reach rank " +
                       std::to_string(peer) + " at " + host + ":" + std::to_string(port) +
                       " within the timeout of " + TimeoutText(timeout_seconds_) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  SetNoDelay(fd);
  {
    // A cancel from here on shuts this connection down under the hello.
    const std::lock_guard<std::mutex> lock(fds_mutex_);
    *slot = fd;
    if (cancelled_) ::shutdown(fd, SHUT_RDWR);
  }
  const Hello hello{kHelloMagic, rank_, world_size_, static_cast<uint32_t>(secret_.size())};
  SendAll(fd, peer, &hello, sizeof(hello));
  SendAll(fd, peer, secret_.data(), secret_.size());
  uint8_t welcome = 0;
  RecvAll(fd, peer, &welcome, 1);
}

void TcpCollective::JoinMesh() {
  if (world_size_ <= 2) return;
  // Each rank above 0 takes its higher peers on the address it reaches
  // rank 0 from: the one interface the peers are known to reach.
  std::string address;
  if (rank_ > 0) {
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    char host[NI_MAXHOST] = {};
    if (getsockname(root_fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&local), length, host, sizeof(host), nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      Fail("cannot tell the address this rank reaches rank 0 from");
    }
    const int32_t port = OpenListener(host, 0);
    address = std::string(host) + " " + std::to_string(port);
  }
  const std::vector<std::vector<uint8_t>> addresses = StarAllGather(address.data(), address.size());
  // The higher rank of each pair dials: a rank's lower peers are all
  // listening, or take its hello as soon as they listen.
  for (int32_t peer = 1; peer < rank_; ++peer) {
    const std::string text(addresses[peer].begin(), addresses[peer].end());
    const size_t space = text.rfind(' ');
    if (space == std::string::npos) Fail("rank " + std::to_string(peer) + " sent no address");
    Dial(text.substr(0, space), std::atoi(text.c_str() + space + 1), peer, &peer_fds_[peer]);
  }
  if (rank_ > 0) AcceptRanksAbove();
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

// One peer's side of an exchange: this rank's message to it, and where its
// message of the same call goes.
struct TcpCollective::Transfer {
  int32_t peer = 0;
  iovec out[3] = {};  // the header (filled by Exchange), then up to two parts
  int out_count = 1;
  size_t expect = SIZE_MAX;  // the size its message must have, SIZE_MAX for any
  void* into = nullptr;      // where a message of `expect` bytes goes
  std::vector<uint8_t>* grown = nullptr;  // else sized to the message

  void Add(const void* data, size_t bytes) { out[out_count++] = iovec{const_cast<void*>(data), bytes}; }
};

void TcpCollective::Exchange(uint32_t op, std::vector<Transfer>& transfers, const char* what) {
  struct Progress {
    int fd;
    Header mine;
    iovec* next;
    int out_left;
    Header theirs;
    char* in_at;
    size_t in_left;
    bool in_header;
  };
  std::vector<Progress> progress(transfers.size());
  for (size_t i = 0; i < transfers.size(); ++i) {
    Transfer& t = transfers[i];
    Progress& p = progress[i];
    uint64_t body = 0;
    for (int k = 1; k < t.out_count; ++k) body += t.out[k].iov_len;
    p.fd = FdOf(t.peer);
    p.mine = Header{op, 0, body};
    t.out[0] = iovec{&p.mine, sizeof(Header)};
    p.next = t.out;
    p.out_left = t.out_count;
    p.in_at = reinterpret_cast<char*>(&p.theirs);
    p.in_left = sizeof(Header);
    p.in_header = true;
  }
  Clock::time_point deadline = DeadlineAfter(timeout_seconds_);
  Clock::time_point spin_until = Clock::now() + kSpinBeforeSleep;
  std::vector<pollfd> polled;
  for (;;) {
    bool moved = false;
    bool done = true;
    for (size_t i = 0; i < transfers.size(); ++i) {
      Transfer& t = transfers[i];
      Progress& p = progress[i];
      if (p.out_left > 0) {
        msghdr message{};
        message.msg_iov = p.next;
        message.msg_iovlen = static_cast<size_t>(p.out_left);
        const ssize_t n = ::sendmsg(p.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          moved = true;
          bytes_sent_ += n;
          DropSent(static_cast<size_t>(n), &p.next, &p.out_left);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          Fail("the connection to rank " + std::to_string(t.peer) + " was lost");
        }
      }
      if (p.in_left > 0) {
        const ssize_t n = ::recv(p.fd, p.in_at, p.in_left, MSG_DONTWAIT);
        if (n > 0) {
          moved = true;
          p.in_at += n;
          p.in_left -= static_cast<size_t>(n);
          bytes_received_ += n;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          Fail("the connection to rank " + std::to_string(t.peer) + " was closed (the rank failed or stopped)");
        }
      }
      // The header is checked before the body is read, so a call out of
      // step fails at once.
      if (p.in_header && p.in_left == 0) {
        if (p.theirs.op != op) Fail("rank " + std::to_string(t.peer) + " is out of step (a different call)");
        if (t.expect != SIZE_MAX && p.theirs.bytes != t.expect) {
          Fail("rank " + std::to_string(t.peer) + " sent a " + what + " of a different size");
        }
        if (t.grown != nullptr) {
          t.grown->resize(static_cast<size_t>(p.theirs.bytes));
          t.into = t.grown->data();
        }
        p.in_header = false;
        p.in_at = static_cast<char*>(t.into);
        p.in_left = static_cast<size_t>(p.theirs.bytes);
        moved = true;
      }
      if (p.out_left > 0 || p.in_left > 0 || p.in_header) done = false;
    }
    if (done) return;
    if (moved) {
      // The timeout bounds a silence, not the whole call.
      deadline = DeadlineAfter(timeout_seconds_);
      spin_until = Clock::now() + kSpinBeforeSleep;
      continue;
    }
    if (Clock::now() < spin_until) {
      std::this_thread::yield();
      continue;
    }
    polled.clear();
    int32_t awaited = -1;
    for (size_t i = 0; i < transfers.size(); ++i) {
      const Progress& p = progress[i];
      const bool in = p.in_left > 0 || p.in_header;
      if (in && awaited < 0) awaited = transfers[i].peer;
      const short events = static_cast<short>((in ? POLLIN : 0) | (p.out_left > 0 ? POLLOUT : 0));
      if (events != 0) polled.push_back(pollfd{p.fd, events, 0});
    }
    int rc = -1;
    while ((rc = ::poll(polled.data(), polled.size(), RemainingMs(deadline))) < 0 && errno == EINTR) {
    }
    if (rc <= 0) {
      Fail("no answer from rank " + std::to_string(awaited < 0 ? transfers[0].peer : awaited) +
           " within the timeout of " + TimeoutText(timeout_seconds_) + " s");
    }
  }
}

std::vector<std::vector<uint8_t>> TcpCollective::MeshAllGather(uint32_t op, const void* data, size_t bytes,
                                                               size_t expect) {
  std::vector<std::vector<uint8_t>> parts(static_cast<size_t>(world_size_));
  std::vector<Transfer> transfers;
  transfers.reserve(static_cast<size_t>(world_size_ - 1));
  // Each rank starts with the rank above it, so no one rank is everyone's first.
  for (int32_t step = 1; step < world_size_; ++step) {
    Transfer t;
    t.peer = (rank_ + step) % world_size_;
    t.Add(data, bytes);
    t.expect = expect;
    t.grown = &parts[static_cast<size_t>(t.peer)];
    transfers.push_back(t);
  }
  Exchange(op, transfers, "gather");
  const auto* own = static_cast<const uint8_t*>(data);
  parts[static_cast<size_t>(rank_)].assign(own, own + bytes);
  return parts;
}

void TcpCollective::ScatterFold(uint32_t op, void* data, size_t bytes, const std::vector<size_t>& bounds,
                                FoldFn fold, bool gather) {
  const size_t R = static_cast<size_t>(world_size_);
  const size_t r = static_cast<size_t>(rank_);
  if (bounds.size() != R + 1 || bounds[0] != 0 || bounds[R] > bytes ||
      !std::is_sorted(bounds.begin(), bounds.end())) {
    Fail("a reduce-scatter needs " + std::to_string(R + 1) + " ascending bounds within the buffer");
  }
  auto* base = static_cast<uint8_t*>(data);
  const size_t shared = bytes - bounds[R];
  const size_t mine = bounds[r + 1] - bounds[r];
  const size_t part = mine + shared;
  // Slot s holds rank s's piece of this rank's range and its shared bytes.
  if (slots_.size() < part * R) slots_.resize(part * R);
  uint8_t* own = slots_.data() + part * r;
  if (mine > 0) std::memcpy(own, base + bounds[r], mine);
  if (shared > 0) std::memcpy(own + mine, base + bounds[R], shared);
  std::vector<Transfer> transfers;
  transfers.reserve(R - 1);
  for (size_t step = 1; step < R; ++step) {
    Transfer t;
    t.peer = static_cast<int32_t>((r + step) % R);
    const size_t to = static_cast<size_t>(t.peer);
    t.Add(base + bounds[to], bounds[to + 1] - bounds[to]);
    t.Add(base + bounds[R], shared);
    t.expect = part;
    t.into = slots_.data() + part * to;
    transfers.push_back(t);
  }
  Exchange(op, transfers, "reduction");
  // acc = rank 0's, then every other rank's folded in, in rank order.
  for (size_t s = 1; s < R; ++s) fold(slots_.data(), slots_.data() + part * s, part);
  if (mine > 0) std::memcpy(base + bounds[r], slots_.data(), mine);
  if (shared > 0) std::memcpy(base + bounds[R], slots_.data() + mine, shared);
  if (!gather) return;
  for (Transfer& t : transfers) {
    const size_t from = static_cast<size_t>(t.peer);
    t.out_count = 1;
    t.Add(base + bounds[r], mine);
    t.expect = bounds[from + 1] - bounds[from];
    t.into = base + bounds[from];
  }
  Exchange(kOpGatherPieces, transfers, "reduction");
}

void TcpCollective::AllReduce(void* data, size_t bytes, FoldFn fold, size_t unit) {
  if (world_size_ == 1) return;
  if (cancelled_) Fail("cancelled");
  const CallTimer timer(calls_, call_seconds_);
  if (world_size_ == 2) {
    // Two ranks swap their buffers and each folds rank 0's then rank 1's:
    // one crossing of the wire.
    if (part_.size() < bytes) part_.resize(bytes);
    std::vector<Transfer> swap(1);
    swap[0].peer = 1 - rank_;
    swap[0].Add(data, bytes);
    swap[0].expect = bytes;
    swap[0].into = part_.data();
    Exchange(kOpAllReduce, swap, "reduction");
    if (rank_ == 0) {
      fold(data, part_.data(), bytes);
    } else {
      fold(part_.data(), data, bytes);
      std::memcpy(data, part_.data(), bytes);
    }
    return;
  }
  if (bytes <= kSmallReduceBytes || unit == 0 || bytes % unit != 0) {
    // Every rank folds all ranks' buffers in rank order, each the same way.
    const std::vector<std::vector<uint8_t>> parts = MeshAllGather(kOpAllReduce, data, bytes, bytes);
    if (rank_ != 0) std::memcpy(data, parts[0].data(), bytes);
    for (size_t s = 1; s < parts.size(); ++s) fold(data, parts[s].data(), bytes);
    return;
  }
  const size_t units = bytes / unit;
  std::vector<size_t> bounds(static_cast<size_t>(world_size_) + 1);
  for (size_t r = 0; r < bounds.size(); ++r) bounds[r] = units * r / static_cast<size_t>(world_size_) * unit;
  ScatterFold(kOpReduceScatter, data, bytes, bounds, fold, true);
}

void TcpCollective::ReduceScatter(void* data, size_t bytes, const std::vector<size_t>& bounds, FoldFn fold) {
  if (world_size_ == 1) return;
  if (cancelled_) Fail("cancelled");
  const CallTimer timer(calls_, call_seconds_);
  ScatterFold(kOpReduceScatter, data, bytes, bounds, fold, false);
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
  return MeshAllGather(kOpAllGather, data, bytes, SIZE_MAX);
}

std::vector<std::vector<uint8_t>> TcpCollective::StarAllGather(const void* data, size_t bytes) {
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
