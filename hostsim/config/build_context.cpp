#include "hostsim/config/build_context.h"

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
  // Media the tests make at test time live in the build tree, never next to
  // the scenario files: "$AMTBOOT_TEST_MEDIA/<name>" names one of them.
  static const std::string kMedia = "$AMTBOOT_TEST_MEDIA/";
  if (file.rfind(kMedia, 0) == 0) {
    const char *dir = std::getenv("AMTBOOT_TEST_MEDIA");
    return (std::filesystem::path(dir != nullptr ? dir : "") / file.substr(kMedia.size())).string();
  }
  std::filesystem::path p(file);
  if (p.is_relative() && !context.scenario_dir.empty()) p = std::filesystem::path(context.scenario_dir) / p;
  return p.string();
}

Bytes ReadDescribedFile(const Node &n, const BuildContext &context) {
  std::string path = ResolvePath(context, n.String());
  std::ifstream in(path, std::ios::binary);
  if (!in) n.Fail("cannot read the file \"" + path + "\"");
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace hostsim
