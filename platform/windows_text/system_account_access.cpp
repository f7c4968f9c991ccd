#include "platform/windows_text/system_account_access.h"

namespace kestrune::platform {
namespace {

Status Renew(AccessEntry& entry, const IsUser& is_user) {
  if (entry.IsLink()) return {};
  if (entry.IsFolder()) {
    for (const std::string& name : TRY(entry.Names())) {
      const std::unique_ptr<AccessEntry> held = TRY(entry.Open(name));
      if (held != nullptr) TRY(Renew(*held, is_user));
    }
  }
  const std::optional<std::string> access = entry.Access();
  if (!access) return {};
  const std::optional<std::string> renewed = WithSystemAccount(*access, is_user);
  if (!renewed) return {};
  return entry.SetAccess(*renewed);
}

}  // namespace

std::optional<std::string> WithSystemAccount(std::string_view access, const IsUser& is_user) {
  if (!access.starts_with("D:")) return std::nullopt;
  const size_t first = access.find('(');
  if (first == std::string_view::npos) return std::nullopt;
  // The list's own flags, of protection and inheritance, stay as they are.
  std::string renewed(access.substr(0, first));
  for (std::string_view rest = access.substr(first); !rest.empty();) {
    const size_t end = rest.find(')');
    if (!rest.starts_with('(') || end == std::string_view::npos) return std::nullopt;
    const std::string_view entry = rest.substr(1, end - 1);
    rest.remove_prefix(end + 1);
    // type;flags;rights;object;inherited object;account, with nothing after it
    std::vector<std::string_view> fields;
    for (size_t from = 0;;) {
      const size_t semicolon = entry.find(';', from);
      fields.push_back(entry.substr(from, semicolon - from));
      if (semicolon == std::string_view::npos) break;
      from = semicolon + 1;
    }
    if (fields.size() != 6 || fields[0] != "A" || !fields[3].empty() || !fields[4].empty() ||
        !is_user(fields[5])) {
      return std::nullopt;
    }
    const std::string_view granted = entry.substr(0, entry.size() - fields[5].size());
    renewed.append("(").append(entry).append(")(").append(granted).append("SY)");
  }
  return renewed;
}

Status GrantSystemAccount(AccessEntry& folder, const IsUser& is_user) {
  const std::optional<std::string> access = folder.Access();
  if (folder.IsLink() || !access || !WithSystemAccount(*access, is_user)) return {};
  return Renew(folder, is_user);
}

}  // namespace kestrune::platform
