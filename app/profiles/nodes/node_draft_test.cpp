#include "app/profiles/nodes/node_draft.h"

#include "app/profiles/nodes/profile_servers.h"
#include "base/yaml.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using Field = NodeFieldKey;

Value yaml(const std::string& text) { return test::Must(ParseYaml(text)); }
ValueMap node(const std::string& options) {
  return yaml("{name: n, server: h, port: 1, " + options + '}').AsMap();
}

TEST(NodeDraft, OpeningAndSavingChangesNothing) {
  for (const char* options : {
           "type: ss, cipher: rc4-md5, password: p, udp: true, plugin: obfs, plugin-opts: {a: b}",
           "type: vless, uuid: u, tls: true, servername: s, alpn: [h2, h3], fingerprint: ab, "
           "client-fingerprint: chrome, reality-opts: {public-key: k, short-id: '01'}, "
           "network: ws, ws-opts: {path: /}, ech-opts: {enable: true}, packet-encoding: xudp",
           "type: vless, uuid: u, tls: true, ech-opts: {enable: false, config: AAAA}",
           "type: vmess, uuid: u, alterId: 0, cipher: auto, udp: true, packet-encoding: xudp, "
           "tfo: true, dialer-proxy: d, tls-fragment-length: 1-2, tls-fragment-interval: 30-50, "
           "tls-fragment-packets: tlshello",
           "type: vmess, uuid: u, alterId: 0, cipher: auto, network: mekya, "
           "mekya-opts: {url: 'https://h/m'}",
           "type: vmess, uuid: u, alterId: 0, cipher: auto, udp: false, packet-encoding: xudp",
           "type: vmess, uuid: u, alterId: 0, cipher: auto, packet-addr: true",
           "type: trojan, password: p, skip-cert-verify: false, tfo: true, alpn: [h2]",
           "type: hysteria, auth-str: a, obfs: o, up: 5, down: 6",
           "type: wireguard, private-key: k, public-key: q, ip: 10.9.9.9",
           "type: http, tls: true, alpn: [h2, http/1.1]",
       }) {
    EXPECT_EQ(Value(nodeMapFromEditor(NodeDraft::fromNode(node(options)))), Value(node(options)));
  }
  // Blanks around a stored value are the server's own until the user changes the field.
  const ValueMap spaced =
      yaml("{name: ' HK 01 ', server: ' h ', port: 1, type: trojan, password: ' p ', sni: s}")
          .AsMap();
  NodeDraft draft = NodeDraft::fromNode(spaced);
  draft.fields[Field::port] = "2";
  ValueMap changed = spaced;
  changed.Set("port", 2);
  EXPECT_EQ(Value(nodeMapFromEditor(draft)), Value(changed));
  draft.fields[Field::sni] = " t ";
  changed.Set("sni", "t");
  EXPECT_EQ(Value(nodeMapFromEditor(draft)), Value(changed));
}

TEST(NodeDraft, SecretsAndPinsGoWhereTheAdapterReadsThem) {
  const std::tuple<const char*, Field, const char*> cases[] = {
      {"type: snell, psk: old", Field::password, "type: snell, psk: new"},
      {"type: hysteria, auth_str: old", Field::password, "type: hysteria, auth-str: new"},
      {"type: hysteria", Field::obfsPassword, "type: hysteria, obfs: new"},
      {"type: hysteria2", Field::obfsPassword,
       "type: hysteria2, obfs: salamander, obfs-password: new"},
      {"type: wireguard", Field::password, "type: wireguard, private-key: new"},
      {"type: wireguard", Field::publicKey, "type: wireguard, public-key: new"},
      {"type: vless", Field::sha256, "type: vless, fingerprint: new"},
  };
  for (const auto& [before, field, after] : cases) {
    NodeDraft draft = NodeDraft::fromNode(node(before));
    draft.fields[field] = " new ";
    EXPECT_EQ(Value(nodeMapFromEditor(draft)), Value(node(after)));
  }
}

TEST(NodeDraft, AChosenTransportIsWrittenAsTheCoreReadsIt) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"network: tcp", "httpupgrade", "network: ws, ws-opts: {v2ray-http-upgrade: true}"},
      {"network: grpc", "websocket", "network: ws"},
      {"network: ws, ws-opts: {path: /u, v2ray-http-upgrade: true}", "websocket",
       "network: ws, ws-opts: {path: /u}"},
      {"network: ws, ws-opts: {path: /u, v2ray-http-upgrade: true}", "httpupgrade",
       "network: ws, ws-opts: {path: /u, v2ray-http-upgrade: true}"},
      {"network: ws, ws-opts: {path: /u, v2ray-http-upgrade: true}", "grpc",
       "network: grpc, ws-opts: {path: /u, v2ray-http-upgrade: true}"},
  };
  for (const auto& [before, chosen, after] : cases) {
    NodeDraft draft = NodeDraft::fromNode(node(fmt::format("type: vless, uuid: u, {}", before)));
    draft.options[NodeOptionKey::transport] = chosen;
    EXPECT_EQ(Value(nodeMapFromEditor(draft)),
              Value(node(fmt::format("type: vless, uuid: u, {}", after))))
        << before << " " << chosen;
  }
  const NodeDraft upgrade = NodeDraft::fromNode(
      node("type: vmess, uuid: u, network: ws, ws-opts: {v2ray-http-upgrade: true}"));
  EXPECT_EQ(upgrade.options.value(NodeOptionKey::transport), "httpupgrade");
}

// A transport that the core lacks for the type would be dialled as plain TCP.
TEST(NodeDraft, OffersOnlyTheTransportsThatTheCoreCarriesForTheType) {
  const std::tuple<NodeType, const char*, const char*> cases[] = {
      {NodeType::vmess, "mkcp", "xhttp"},
      {NodeType::vless, "xhttp", "mkcp"},
  };
  for (const auto& [type, carried, missing] : cases) {
    NodeDraft draft;
    draft.changeType(type);
    QStringList offered;
    for (const NodeField& row : nodeFieldsOf(type)) {
      const auto* option = std::get_if<NodeOptionField>(&row);
      if (option != nullptr && option->key == NodeOptionKey::transport) {
        offered = draft.optionChoices(*option);
      }
    }
    EXPECT_TRUE(offered.contains("websocket") && offered.contains(carried)) << carried;
    EXPECT_FALSE(offered.contains(missing)) << missing;
    EXPECT_FALSE(offered.contains("quic"));
  }
}

TEST(NodeDraft, ANewServerGetsItsTypesDefaultsAndNoLeftovers) {
  NodeDraft draft;
  draft.changeType(NodeType::shadowsocksR);
  EXPECT_EQ(draft.missingField(), Field::address);
  draft.fields = {{Field::address, "h"},
                  {Field::port, "1"},
                  {Field::password, "a\"\nb: \\"},
                  {Field::userId, "typed for another type"}};
  EXPECT_FALSE(draft.missingField());
  EXPECT_EQ(yaml(nodeYamlText(draft)->toStdString()),
            yaml(R"(proxies: [{name: ShadowsocksR h, server: h, port: 1, type: ssr,
                cipher: aes-128-cfb, password: "a\"\nb: \\", protocol: origin, obfs: plain}])"));
  draft.changeType(NodeType::lua);
  EXPECT_FALSE(nodeYamlText(draft));
}

TEST(NodeDraft, SavesATypeThatItCannotWriteOnlyOnAServerOfThatType) {
  const std::tuple<const char*, NodeType, bool> cases[] = {
      {"type: relay, password: p", NodeType::relay, true},
      {"type: openconnect", NodeType::openConnect, true},
      {"type: vmess, uuid: u", NodeType::relay, false},
      {"type: trojan, password: p", NodeType::brook, false},
      {"type: vmess, uuid: u", NodeType::trojan, true},
  };
  for (const auto& [before, type, saved] : cases) {
    NodeDraft draft = NodeDraft::fromNode(node(before));
    draft.changeType(type);
    EXPECT_EQ(draft.canBeSaved(), saved) << before;
  }
  NodeDraft fresh;
  fresh.changeType(NodeType::masque);
  EXPECT_FALSE(fresh.canBeSaved());
}

TEST(NodeDraft, ASubscriptionKeepsWhatTheEditorDoesNotShow) {
  const Profile stored{.id = 7,
                       .label = "a/b:c?",
                       .url = "http://h/s",
                       .excludeKeyword = "x",
                       .maximum = 3,
                       .udpRelay = TriState::disabled};
  const NodeDraft draft = NodeDraft::fromSubscription(stored);
  EXPECT_EQ(subscriptionFromEditor(draft, stored), stored);
  EXPECT_EQ(editorJsonText(draft),
            R"({"type":"Subscribe","url":"http://h/s","remark":"a/b:c?","maximum":"3"})");
  EXPECT_EQ(exportFileName(draft, "json"), "a_b_c_.json");
}

TEST(ProfileServers, GroupsAndChainsFollowARenameOrRemoval) {
  Value config = yaml(R"({proxies: [{name: a}, {name: b, dialer-proxy: a}],
      proxy-groups: [{proxies: [a, b]}, {proxies: [b]}, {proxies: [b], use: [p]}]})");
  EXPECT_FALSE(replaceServer(config, "missing", {}));
  EXPECT_TRUE(replaceServer(config, "a", {{"name", "c"}}));
  EXPECT_EQ(config["proxies"][1]["dialer-proxy"], "c");
  removeServers(config, {"b"});
  EXPECT_EQ(config, yaml(R"({proxies: [{name: c}],
      proxy-groups: [{proxies: [c]}, {proxies: [DIRECT]}, {proxies: [], use: [p]}]})"));
}

}  // namespace
}  // namespace kestrune::app
