// Whatever a subscription server sends, the servers read from it make a valid document.
#include "app/profiles/nodes/node_draft.h"
#include "app/profiles/nodes/share_link_parser.h"
#include "app/profiles/nodes/subscription_content.h"
#include "base/yaml.h"

using namespace kestrune;
using namespace kestrune::app;

// Gives one body to each reader of subscription content, then demands that every node parsed from
// it writes YAML that parses and holds exactly one proxy. The other calls have their results
// ignored and are run for crashes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray body(reinterpret_cast<const char*>(data), size);
  hasServers(decodeSubscriptionBytes(body));
  subscriptionInfoFrom(body, body);
  findImportableLink(body);
  for (const ShareLinkNode& node : parseShareLinks(body)) {
    const Result<Value> document = ParseYaml(node.yaml().toStdString());
    if (!document || (*document)["proxies"].size() != 1) std::abort();
    editorShareText(NodeDraft::fromNode(node.map));
  }
  return 0;
}
