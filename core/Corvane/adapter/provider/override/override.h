// A proxy provider's `override` block: what it changes in each proxy mapping before the proxy is
// built. Once decoded it is immutable, and any number of tasks may apply it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/regex.h"

namespace kestrune::provider {

namespace expr {
class Budget;
struct Program;
}  // namespace expr

// One entry of `override-expr`, compiled.
class OverrideExpr {
 public:
  static Result<OverrideExpr> Parse(std::string_view source);

  // After a failure the mapping may be half changed.
  Status Apply(Value& proxy) const;
  // The same, paying from a budget that other expressions may share.
  Status Apply(Value& proxy, expr::Budget& budget) const;
  const std::string& ToString() const { return source_; }

 private:
  std::string source_;
  std::shared_ptr<const expr::Program> program_;
};

struct OverrideProxyName {
  struct Pattern {
    static Result<Pattern> Parse(std::string_view text);
    std::string ToString() const { return regex ? regex->pattern() : ""; }

    std::optional<BacktrackingRegex> regex;
  };

  Pattern pattern;
  std::string target;

  static void Describe(FieldTable<OverrideProxyName>& field);
};

// The keys that go into a proxy mapping as they are.
struct OverrideFields {
  std::optional<bool> tfo;
  std::optional<bool> mptcp;
  std::optional<bool> udp;
  std::optional<bool> udp_over_tcp;
  std::optional<std::string> up;
  std::optional<std::string> down;
  std::optional<std::string> dialer_proxy;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> name_cert_verify;
  std::optional<std::string> interface_name;
  std::optional<int64_t> routing_mark;
  std::optional<std::string> ip_version;

  static void Describe(FieldTable<OverrideFields>& field);
};

struct OverrideSchema : OverrideFields {
  std::string additional_prefix;
  std::string additional_suffix;
  std::vector<OverrideProxyName> proxy_name;
  std::vector<OverrideExpr> override_expr;

  // The plain keys, then the name rules, then prefix and suffix, then the expressions. After a
  // failure the mapping may be half changed.
  Status Apply(Value& proxy) const;

  static void Describe(FieldTable<OverrideSchema>& field);
};

}  // namespace kestrune::provider
