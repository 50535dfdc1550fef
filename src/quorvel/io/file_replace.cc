#include "quorvel/io/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "quorvel/common/errors.h"

namespace quorvel {
namespace {

// O_EXCL on a per-process, per-call name: concurrent saves to one target
// never share a temporary.
int OpenTemporary(const std::string& path, std::string& temp_path) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_path = path + ".tmp" + std::to_string(static_cast<long long>(getpid())) + "_" +
                std::to_string(counter.fetch_add(1));
    const int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// The file a chain of symbolic links ends at (the path itself when it is
// no link), so the rename replaces that file and leaves the links in place.
std::string FollowLinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat link_stat;
    if (lstat(current.c_str(), &link_stat) != 0 || !S_ISLNK(link_stat.st_mode)) return current;
    std::vector<char> target(static_cast<size_t>(link_stat.st_size > 0 ? link_stat.st_size : 255) + 1);
    const ssize_t length = readlink(current.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) break;
    const std::string next(target.data(), static_cast<size_t>(length));
    const size_t slash = current.rfind('/');
    current = (next.empty() || next[0] == '/' || slash == std::string::npos)
                  ? next
                  : current.substr(0, slash + 1) + next;
  }
  throw IOError("Cannot open file for writing: " + path + " (too many symbolic links)");
}

}  // namespace

void ReplaceFileContents(const std::string& requested_path, const std::vector<uint8_t>& bytes) {
  const std::string open_error = "Cannot open file for writing: " + requested_path;
  const std::string path = FollowLinks(requested_path);
  // An existing target that could not be opened for writing is refused, as
  // truncating it in place would be; a replacement keeps its permissions.
  // Only a regular file is replaced: a device node, FIFO or socket would
  // otherwise turn into a plain file.
  struct stat target_stat;
  const bool target_exists = stat(path.c_str(), &target_stat) == 0;
  if (target_exists) {
    if (!S_ISREG(target_stat.st_mode)) throw IOError(open_error + " (not a regular file)");
    const int probe = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) throw IOError(open_error);
    close(probe);
  }

  std::string temp_path;
  const int fd = OpenTemporary(path, temp_path);
  if (fd < 0) throw IOError(open_error);
  bool ok = WriteAll(fd, bytes.data(), bytes.size());
  if (ok && target_exists) ok = fchmod(fd, target_stat.st_mode & 07777) == 0;
  if (ok) ok = fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (ok) ok = std::rename(temp_path.c_str(), path.c_str()) == 0;
  if (!ok) {
    std::remove(temp_path.c_str());
    throw IOError("Failed to write file: " + requested_path);
  }
}

}  // namespace quorvel
