// The images that scripts/make_media.sh builds into the build tree before
// the tests run (the CTest fixture "media"): their paths, and their bytes.
#ifndef AMTBOOT_TESTS_COMMON_MEDIA_H
#define AMTBOOT_TESTS_COMMON_MEDIA_H

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace media_test {

// The path of a made image or file (`name` relative to the media folder).
inline std::string MediaPath(const std::string &name) { return std::string(AMTBOOT_MEDIA_DIR) + "/" + name; }

// The bytes of a file; an empty vector (and a failed test) when it cannot be read.
inline std::vector<uint8_t> FileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path << " is missing: the media fixture (ctest -R media.make, or "
                         << "scripts/make_media.sh " << AMTBOOT_MEDIA_DIR << ") makes it";
  in.seekg(0, std::ios::end);
  std::vector<uint8_t> bytes(in.good() ? static_cast<size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline std::vector<uint8_t> MediaBytes(const std::string &name) { return FileBytes(MediaPath(name)); }

}  // namespace media_test

#endif
