/*
 * Applies a decoded override block to a proxy mapping, in place. Patterns and expressions are
 * compiled while the block is decoded, so a malformed one fails there and not at the first proxy.
 * OverrideSchema::Apply then works in stages, each seeing what the earlier ones wrote, and stops
 * at the first failure. The expressions share one budget for their work and one limit on the
 * mapping's size.
 */
#include "core/Corvane/adapter/provider/override/override.h"

#include "base/text.h"
#include "core/Corvane/adapter/provider/override/evaluator.h"
#include "core/Corvane/adapter/provider/override/parser.h"

namespace kestrune::provider {
namespace {

// What the expressions may add to one proxy. A provider keeps that for each of thousands.
constexpr size_t kMaxGrowth = 256 << 10;

Status Rename(const OverrideProxyName& rule, std::string& name) {
  // At worst there is a match at every byte, and each byte of the target stands for the whole name.
  if (double(name.size()) * double(name.size()) * double(rule.target.size()) >
      expr::Budget::kBytes) {
    return Fail("the name is too long");
  }
  if (rule.pattern.regex) name = TRY(rule.pattern.regex->ReplaceEvery(name, rule.target));
  return {};
}

}  // namespace

Result<OverrideExpr> OverrideExpr::Parse(std::string_view source) {
  OverrideExpr compiled;
  compiled.source_ = source;
  expr::Program program = TRY(expr::Parse(source));
  // Copies of an OverrideExpr share this one program, which is const, so tasks can run it side by
  // side.
  compiled.program_ = std::make_shared<const expr::Program>(std::move(program));
  return compiled;
}

Status OverrideExpr::Apply(Value& proxy) const {
  expr::Budget budget;
  return Apply(proxy, budget);
}

Status OverrideExpr::Apply(Value& proxy, expr::Budget& budget) const {
  return program_ ? expr::Evaluator(budget).Run(*program_, proxy) : Status();
}

Result<OverrideProxyName::Pattern> OverrideProxyName::Pattern::Parse(std::string_view text) {
  BacktrackingRegex regex = TRY(BacktrackingRegex::Compile(text));
  return Pattern{std::move(regex)};
}

void OverrideProxyName::Describe(FieldTable<OverrideProxyName>& field) {
  field("pattern", &OverrideProxyName::pattern, kRequired);
  field("target", &OverrideProxyName::target);
}

void OverrideFields::Describe(FieldTable<OverrideFields>& field) {
  // Unset fields must be left out of the encoding: Apply copies every encoded key into the proxy,
  // and a null would overwrite the proxy's own value.
  field("tfo", &OverrideFields::tfo, kOmitNull);
  field("mptcp", &OverrideFields::mptcp, kOmitNull);
  field("udp", &OverrideFields::udp, kOmitNull);
  field("udp-over-tcp", &OverrideFields::udp_over_tcp, kOmitNull);
  field("up", &OverrideFields::up, kOmitNull);
  field("down", &OverrideFields::down, kOmitNull);
  field("dialer-proxy", &OverrideFields::dialer_proxy, kOmitNull);
  field("skip-cert-verify", &OverrideFields::skip_cert_verify, kOmitNull);
  field("name-cert-verify", &OverrideFields::name_cert_verify, kOmitNull);
  field("interface-name", &OverrideFields::interface_name, kOmitNull);
  field("routing-mark", &OverrideFields::routing_mark, kOmitNull);
  field("ip-version", &OverrideFields::ip_version, kOmitNull);
}

void OverrideSchema::Describe(FieldTable<OverrideSchema>& field) {
  field.Base<OverrideFields>();
  field("additional-prefix", &OverrideSchema::additional_prefix);
  field("additional-suffix", &OverrideSchema::additional_suffix);
  field("proxy-name", &OverrideSchema::proxy_name);
  field("override-expr", &OverrideSchema::override_expr);
}

Status OverrideSchema::Apply(Value& proxy) const {
  // Encodes the base part alone, so the affixes, name rules and expressions do not end up as keys
  // of the proxy.
  const Value fields = Encode<OverrideFields>(*this);
  for (const auto& [key, value] : fields.AsMap()) proxy.Set(key, value);

  // Without a text for a name, both the rules and the affixes are skipped.
  if (proxy["name"].IsString()) {
    std::string name = proxy["name"].AsString();
    for (const OverrideProxyName& rule : proxy_name)
      TRY(Rename(rule, name), "proxy name replace error");
    proxy.Set("name", additional_prefix + name + additional_suffix);
  }

  if (override_expr.empty()) return {};
  // Measured after the keys and the name are set, so only what the expressions add counts towards
  // the growth.
  const size_t limit = expr::Measure(proxy).bytes + kMaxGrowth;
  // One budget for all of them, as the list is as long as the provider likes.
  expr::Budget budget;
  for (size_t i = 0; i < override_expr.size(); ++i) {
    Status applied = override_expr[i].Apply(proxy, budget);
    // Checked after each expression, so one that overgrows fails even if a later one would shrink
    // the mapping again.
    if (applied && expr::Measure(proxy).bytes > limit)
      applied = Fail("the mapping has grown too large");
    if (!applied)
      return Fail("override-expr[{}] {}: {}", i, Quote(override_expr[i].ToString()),
                  applied.error());
  }
  return {};
}

}  // namespace kestrune::provider
