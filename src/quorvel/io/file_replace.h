#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

// Writes `bytes` to a fresh temporary file beside `path` and renames it over
// `path`, so a failed write never destroys the file that was there. A
// symbolic link is followed to the file it names, which is replaced; an
// existing target that is not a regular file is refused. Throws
// IOError "Cannot open file for writing: <path>" when the target or its
// temporary cannot be opened, and "Failed to write file: <path>" when a
// write, flush or the rename fails after that (the temporary is removed).
void ReplaceFileContents(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace quorvel
