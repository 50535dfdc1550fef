#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

// The bytes of a model file, for Serializer::Load to parse. The first 8 bytes
// are checked before anything else is read, so a file of another kind (a
// CSV, /dev/zero) fails at once with "Invalid model file (bad magic)". A
// regular file is then read to its end; a pipe or a device, whose size is
// unknown, only as far as the counts of a supported version describe (items
// and checksum), so an endless stream cannot exhaust memory. Throws IOError
// "Cannot open model file: <path>" when the file cannot be opened.
std::vector<uint8_t> ReadModelFile(const std::string& path);

}  // namespace quorvel
