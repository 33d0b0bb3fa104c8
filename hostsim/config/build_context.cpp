#include "hostsim/config/build_context.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hostsim/config/bounded_input.h"
#include "hostsim/text/text_encoding.h"

namespace hostsim {

std::u16string Wide(const Node &n) {
  auto wide = Utf8ToUtf16(n.String());
  if (!wide) n.Fail("text is not valid UTF-8");
  return *wide;
}

std::string ResolvePath(const BuildContext &context, const Node &n) {
  const std::string &file = n.String();
  if (file.rfind(kMediaPrefix, 0) == 0) {
    const std::string name = file.substr(sizeof(kMediaPrefix) - 1);
    if (auto why = EscapesFolder(name)) n.Fail("\"" + file + "\" names no image of the media folder: " + *why);
    const char *media = std::getenv("AMTBOOT_MEDIA_DIR");
    if (media == nullptr || *media == 0)
      n.Fail("\"" + file + "\" names an image of the media folder, and no media folder is given: make one with "
             "scripts/make_media.sh DIR and name it with amtboot-sim --media DIR");
    std::string path = (std::filesystem::path(media) / name).string();
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error)))
      n.Fail("\"" + file + "\": the media folder \"" + media + "\" has no " + name +
             "; make the media with: scripts/make_media.sh " + media);
    if (!ResolvesInside(media, path))
      n.Fail("\"" + file + "\" leads out of the media folder \"" + media + "\" through a symbolic link");
    return path;
  }
  std::filesystem::path p(file);
  if (p.is_relative() && !context.scenario_dir.empty()) p = std::filesystem::path(context.scenario_dir) / p;
  return p.string();
}

Bytes ReadDescribedFile(const Node &n, const BuildContext &context) {
  std::string path = ResolvePath(context, n);
  std::string why;
  // Read in one piece: images of disks and CDs run to megabytes.
  std::optional<Bytes> bytes = ReadRegularFile(path, kMaxMediumBytes, &why);
  if (!bytes) n.Fail("cannot read the file \"" + path + "\": " + why);
  return std::move(*bytes);
}

}  // namespace hostsim
