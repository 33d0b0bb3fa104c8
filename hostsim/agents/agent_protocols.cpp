#include "hostsim/agents/agent_protocols.h"

#include "hostsim/text/guid_names.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

AgentProtocols::AgentProtocols(Platform &platform, std::vector<EFI_GUID> guids)
    : Component(platform), guids_(std::move(guids)) {}

void AgentProtocols::Start() {
  for (const EFI_GUID &guid : guids_) {
    EFI_HANDLE handle = nullptr;
    if (!InstallAndLabel(platform_, &handle, {{&guid, nullptr}}, "agent " + GuidName(guid),
                         "agent protocol " + GuidName(guid)))
      continue;
    handles_.push_back(handle);
  }
}

void AgentProtocols::Finish(bool) {
  auto *db = platform_.Find<ProtocolDb>();
  if (db == nullptr) return;
  for (const EFI_GUID &guid : guids_) {
    size_t count = db->HandlesWith(guid).size();
    platform_.GetTrace().Add("protocol",
                             "agent protocol " + GuidName(guid) + ": on " + std::to_string(count) +
                                 (count == 1 ? " handle" : " handles") + " at the end of the boot",
                             {{"guid", GuidToText(guid)}, {"handles", count}});
  }
}

void ConfigureAgentProtocols(const Node &node, Platform *platform, const BuildContext &) {
  std::vector<EFI_GUID> guids;
  for (const Node &item : node.Items()) {
    item.OnlyKeys({"guid"});
    guids.push_back(item.At("guid").Guid());
  }
  // With a null platform the node has still been read and checked above, but nothing is built.
  if (platform != nullptr && !guids.empty()) platform->Add<AgentProtocols>(std::move(guids));
}

}  // namespace hostsim
