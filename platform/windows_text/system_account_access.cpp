#include "platform/windows_text/system_account_access.h"

#include <algorithm>
#include <array>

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

// An entry of a list's text: type, flags, rights, object, inherited object and account.
using EntryFields = std::array<std::string_view, 6>;

struct ListText {
  std::string_view flags;  // of protection and inheritance, after "D:"
  std::vector<EntryFields> entries;
};

// Nothing where the text is not a list of at least one such entry with nothing after it.
std::optional<ListText> Split(std::string_view access) {
  if (!access.starts_with("D:")) return std::nullopt;
  const size_t first = access.find('(');
  if (first == std::string_view::npos) return std::nullopt;
  ListText list{.flags = access.substr(2, first - 2)};
  for (std::string_view rest = access.substr(first); !rest.empty();) {
    const size_t end = rest.find(')');
    if (!rest.starts_with('(') || end == std::string_view::npos) return std::nullopt;
    const std::string_view entry = rest.substr(1, end - 1);
    rest.remove_prefix(end + 1);
    EntryFields& fields = list.entries.emplace_back();
    size_t count = 0;
    for (size_t from = 0;;) {
      const size_t semicolon = entry.find(';', from);
      if (count == fields.size()) return std::nullopt;
      fields[count++] = entry.substr(from, semicolon - from);
      if (semicolon == std::string_view::npos) break;
      from = semicolon + 1;
    }
    if (count != fields.size()) return std::nullopt;
  }
  return list;
}

}  // namespace

std::optional<std::string> WithSystemAccount(std::string_view access, const IsUser& is_user) {
  const std::optional<ListText> list = Split(access);
  if (!list) return std::nullopt;
  // The list's own flags stay as they are.
  std::string renewed = "D:" + std::string(list->flags);
  for (const auto& [type, flags, rights, object, inherited_object, account] : list->entries) {
    if (type != "A" || !object.empty() || !inherited_object.empty() || !is_user(account)) {
      return std::nullopt;
    }
    const std::string granted = fmt::format("{};{};{};;;", type, flags, rights);
    renewed.append("(").append(granted).append(account).append(")(").append(granted).append("SY)");
  }
  return renewed;
}

std::string OwnerOnlyAccount(std::string_view own, std::string_view folder_access) {
  // The system's account, as a token names it.
  if (own != "S-1-5-18") return std::string(own);
  // An entry of the user's and one of the system's, each granting everything to the folder and to
  // all that it will hold, made so or inherited so; the list's own flags change nothing of that.
  const std::optional<ListText> list = Split(folder_access);
  const auto passes_on_everything = [](const EntryFields& entry) {
    return entry[0] == "A" && (entry[1] == "OICI" || entry[1] == "OICIID") && entry[2] == "FA" &&
           entry[3].empty() && entry[4].empty();
  };
  if (!list || list->entries.size() != 2 ||
      !std::ranges::all_of(list->entries, passes_on_everything)) {
    return std::string(own);
  }
  const std::string_view first = list->entries[0][5], second = list->entries[1][5];
  if ((first == "SY") == (second == "SY")) return std::string(own);
  return std::string(first == "SY" ? second : first);
}

Status TakesHome(std::string_view own, std::string_view home_access, const IsUser& is_app_user) {
  const std::string account = OwnerOnlyAccount(own, home_access);
  if (own != "S-1-5-18" || (account != own && is_app_user(account))) return {};
  return Fail(Error(kErrNotTheAppsHome));
}

Status GrantSystemAccount(AccessEntry& folder, const IsUser& is_user) {
  const std::optional<std::string> access = folder.Access();
  if (folder.IsLink() || !access || !WithSystemAccount(*access, is_user)) return {};
  return Renew(folder, is_user);
}

}  // namespace kestrune::platform
