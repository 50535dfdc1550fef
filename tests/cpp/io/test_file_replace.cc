/*
 * Tests ReplaceFileContents, which writes bytes to a named path. Each test runs in a fresh
 * directory under /tmp made by mkdtemp and removed with all its contents afterwards. One test
 * checks that symbolic links are followed to the file they name. The other checks that targets
 * that are not regular files are refused with IOError and left as they were.
 */
#include "quorvel/io/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quorvel/common/errors.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class FileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the pattern must be a writable array; afterwards
    // it holds the created directory's name.
    char pattern[] = "/tmp/quorvel_replace_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // remove_all also deletes the links, fifo and device node that the tests create.
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Reads the whole file as binary; a missing file gives an empty string.
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const std::vector<uint8_t> bytes_ = {'n', 'e', 'w'};
  std::string dir_;
};

// A link stays a link; the file it names (directly, through a relative chain,
// or not yet existing) gets the new contents.
TEST_F(FileReplaceTest, SymlinksAreFollowedToTheFileTheyName) {
  std::ofstream(Path("target")) << "old";
  fs::create_symlink(Path("target"), Path("absolute"));
  // The link target "absolute" is resolved relative to the link's own directory, giving the chain
  // relative → absolute → target.
  fs::create_symlink("absolute", Path("relative"));
  // The link names a file that does not exist yet; the replace must create "missing" beside it.
  fs::create_symlink("missing", Path("dangling"));
  for (const char* link : {"absolute", "relative"}) {
    // The target is reset before each link, so the second check cannot pass on the first link's
    // write.
    std::ofstream(Path("target")) << "old";
    ReplaceFileContents(Path(link), bytes_);
    EXPECT_TRUE(fs::is_symlink(Path(link))) << link;
    EXPECT_EQ(Contents(Path("target")), "new") << link;
  }
  ReplaceFileContents(Path("dangling"), bytes_);
  EXPECT_TRUE(fs::is_symlink(Path("dangling")));
  EXPECT_EQ(Contents(Path("missing")), "new");
}

// Only a regular file is replaced; anything else stays what it was.
TEST_F(FileReplaceTest, TargetsThatAreNotRegularFilesAreRefused) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("dir"));
  std::vector<std::string> targets = {"fifo", "dir"};
  // The character device and the link to it are added only when running as root and mknod
  // succeeds.
  if (geteuid() == 0 && mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    fs::create_symlink(Path("null"), Path("to_null"));
    targets.push_back("null");
    targets.push_back("to_null");
  }
  for (const std::string& name : targets) {
    // fs::status follows links, so for to_null this records the device's type, not the link's.
    const fs::file_type before = fs::status(Path(name)).type();
    try {
      ReplaceFileContents(Path(name), bytes_);
      ADD_FAILURE() << name << " replaced";
    } catch (const IOError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file for writing: " + Path(name) + " (not a regular file)");
    }
    EXPECT_EQ(fs::status(Path(name)).type(), before) << name;
  }
  // The skip comes after the loop, so the fifo and directory cases still run without root.
  if (targets.size() == 2) GTEST_SKIP() << "device nodes need root";
}

}  // namespace
}  // namespace quorvel
