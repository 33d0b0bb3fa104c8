#include "hostsim/config/build_context.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hostsim/text/text_encoding.h"

namespace hostsim {

std::u16string Wide(const Node &n) {
  auto wide = Utf8ToUtf16(n.String());
  if (!wide) n.Fail("text is not valid UTF-8");
  return *wide;
}

std::string ResolvePath(const BuildContext &context, const std::string &file) {
  if (file.rfind(kMediaPrefix, 0) == 0) {
    const char *media = std::getenv("AMTBOOT_MEDIA_DIR");
    if (media == nullptr || *media == 0) return file;  // no media folder: names no file
    return (std::filesystem::path(media) / file.substr(sizeof(kMediaPrefix) - 1)).string();
  }
  std::filesystem::path p(file);
  if (p.is_relative() && !context.scenario_dir.empty()) p = std::filesystem::path(context.scenario_dir) / p;
  return p.string();
}

Bytes ReadDescribedFile(const Node &n, const BuildContext &context) {
  std::string path = ResolvePath(context, n.String());
  std::ifstream in(path, std::ios::binary);
  if (!in) n.Fail("cannot read the file \"" + path + "\"");
  // Read in one piece: images of disks and CDs run to megabytes.
  in.seekg(0, std::ios::end);
  Bytes bytes(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    n.Fail("cannot read the file \"" + path + "\"");
  return bytes;
}

}  // namespace hostsim
