#include "app/profiles/clipboard_watcher.h"

#include "app/profiles/nodes/share_link_parser.h"
#include "app/state/coroutine.h"

namespace kestrune::app {
namespace {

// A whole document on the clipboard is not worth holding the window for.
constexpr qsizetype kMaxSearchedLength = 64 << 10;

}  // namespace

Future<void> ClipboardWatcher::checkClipboardForLink(std::optional<QString> text) {
  if (m_asking || !m_prompt.ask || !m_state.appSetting.peek().clipboardImportEnabled) co_return {};
  if (!text) text = m_prompt.readClipboard();
  if (text->size() > kMaxSearchedLength) co_return {};
  const std::optional<QString> link = findImportableLink(*text);
  if (!link || *link == m_lastAsked) co_return {};

  m_lastAsked = *link;
  m_asking = true;
  const Result<bool> accepted = AWAIT_RESULT(m_prompt.ask(*link));
  m_asking = false;
  if (!accepted.value_or(false)) co_return {};
  if (isSubscriptionUrl(*link)) {
    m_accepted = *link;
  } else {
    AWAIT(m_profiles.importLink(*link));
  }
  co_return {};
}

}  // namespace kestrune::app
