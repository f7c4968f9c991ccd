/*
 * Checks that one field table drives decoding, encoding and the text form of a record. A sample
 * record mixes an embedded base, numbers, a secret, an enum, containers and a catch-all map.
 * Inputs are parsed as YAML, decoded under one of several decoder settings, then encoded to JSON
 * again or reduced to their error text, and compared with one expected string.
 */
#include "base/record.h"

#include "base/address.h"
#include "base/json.h"
#include "base/yaml.h"
#include "tests/support/result_matchers.h"

namespace kestrune {
namespace {

using test::ErrorText;
using test::Must;

enum class Speed { kSlow, kFast };
// The argument only selects the overload for this enum; its value is not read.
EnumNames<Speed> NamesOf(Speed) {
  static constexpr EnumName<Speed> kNames[] = {{Speed::kSlow, "slow"}, {Speed::kFast, "fast"}};
  return kNames;
}

// Serves both as a base and as the type of an optional member, so a missing name is reported at
// the top level in one case and under 'via' in the other.
struct Named {
  std::string name;
  static void Describe(FieldTable<Named>& field) { field("name", &Named::name, kRequired); }
};

struct Server : Named {
  uint16_t port = 80;
  int8_t level = 0;
  bool skip_verify = false;
  std::string password;
  Bytes key;
  IpAddr ip;
  Speed speed = Speed::kSlow;
  std::vector<std::string> alpn;
  std::map<std::string, std::string> headers;
  std::optional<Named> via;
  ValueMap rest;

  // Encoded keys and the text form come out in this order, not the input's, so moving a row
  // changes the expected strings.
  static void Describe(FieldTable<Server>& field) {
    field.Base<Named>();
    field("port", &Server::port, kRequired);
    field("level", &Server::level, kOmitEmpty);
    field("skip-verify", &Server::skip_verify, kOmitEmpty);
    field("password", &Server::password, kOmitEmpty | kSecret);
    field("key", &Server::key, kOmitEmpty);
    field("ip", &Server::ip, kOmitEmpty);
    // Read but not written: the speed shows up in the text form and in errors, yet in no expected
    // JSON.
    field("speed", &Server::speed, kNoEncode);
    field("alpn", &Server::alpn, kOmitEmpty);
    field("headers", &Server::headers, kOmitEmpty);
    field("via", &Server::via, kOmitNull);
    // Under kGroupDecoder the key skip_verify does not match skip-verify, so it lands here and is
    // written back with its underscore.
    field.Remain(&Server::rest);
  }
};

TEST(Record, DecodesByTheRulesOfEachDecoder) {
  struct Case {
    DecoderSettings decoder;
    std::string input;
    std::string outcome;
  };
  // Port 65616 is 65536 + 80, so a silent wrap to 16 bits would give 80, the default, and go
  // unnoticed; level 128 is one past the int8_t maximum. A null port keeps 80 and still counts as
  // set under kGroupDecoder, while a null name under kJsonDecoder counts as unset.
  const Case cases[] = {
      {kProxyDecoder, "{name: 5, port: '0x1BB', SKIP_VERIFY: 1, password: 1.5, level: -128}",
       R"({"name":"5","port":443,"level":-128,"skip-verify":true,"password":"1.5E+00"})"},
      {kGroupDecoder, "{NAME: a, port: ~, skip_verify: true}",
       R"({"name":"a","port":80,"skip_verify":true})"},
      {kProxyDecoder, "{name: a, port: '010', key: aGk=, ip: '::1', alpn: [a, ~], via: {name: b}}",
       R"({"name":"a","port":8,"key":"aGk=","ip":"::1","alpn":["a",""],"via":{"name":"b"}})"},
      {kYamlDecoder, "{name: 0123, port: 1, password: 1.10, skip-verify: yes}",
       R"({"name":"0123","port":1,"skip-verify":true,"password":"1.10"})"},
      // A text that YAML read as a number is the text that the document wrote.
      {kProxyDecoder, "{name: 0123, port: 1, password: 1.10, alpn: [0x1F, 1_000, 7]}",
       R"({"name":"0123","port":1,"password":"1.10","alpn":["0x1F","1_000","7"]})"},
      {kProxyDecoder, "{alpn: h2, skip-verify: 'true', headers: {Host: ~}, via: {}}",
       "'skip-verify' expected type 'bool', got unconvertible type 'string','alpn' is not a slice,"
       "filed headers[Host] invalid,'via' has unset fields: name,'' has unset fields: name, port"},
      {kProxyDecoder, "{name: a, port: 65616, level: 128}",
       "cannot parse 'port' as int: parsing \"65616\": value out of range,"
       "cannot parse 'level' as int: parsing \"128\": value out of range"},
      {kProxyDecoder, "{name: a, port: -1, speed: warp}",
       "cannot parse 'port' as int: parsing \"-1\": value out of range,"
       "cannot parse 'speed' as Speed: unknown name warp"},
      {kJsonDecoder, "{name: ~, port: '443', alpn: [a, ~]}",
       "'port' expected type 'uint', got unconvertible type 'string','alpn[1]' can not be null,"
       "'' has unset fields: name"},
      {kJsonDecoder, "[]", "'' expected a map, got 'slice'"},
  };
  for (const Case& c : cases) {
    // The parser is the same for every case, even those for kJsonDecoder; only the decoder
    // settings differ.
    const auto server = DecodeAs<Server>(Must(ParseYaml(c.input)), c.decoder);
    EXPECT_EQ(server ? ToJson(Encode(*server)) : ErrorText(server), c.outcome) << c.input;
  }
}

TEST(Record, TextFormMasksSecrets) {
  const auto server = Must(DecodeAs<Server>(Must(ParseYaml(
      "{name: a, port: 1, password: hunter2, speed: fast, alpn: [x, z], via: {name: b}}"))));
  // The omit flags and kNoEncode have no effect here: level 0, the empty key and the speed are all
  // shown.
  EXPECT_EQ(TextForm(server),
            "Server(name: a, port: 1, level: 0, skip-verify: false, password: ***, key: , ip: , "
            "speed: fast, alpn: [x, z], headers: {}, via: Named(name: b))");
}

}  // namespace
}  // namespace kestrune
