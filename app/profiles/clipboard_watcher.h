// Offers to add a link that the user has copied, once for each link.
#pragma once

#include "app/profiles/profiles_actions.h"

namespace kestrune::app {

class ClipboardWatcher : public QObject {
 public:
  ClipboardWatcher(AppState& state, ProfilesActions& profiles)
      : m_state(state), m_profiles(profiles) {}

  // The window's part: reading the clipboard, and asking whether to add a link. Until it is set,
  // nothing is offered.
  struct Prompt {
    std::function<QString()> readClipboard;
    std::function<Future<bool>(const QString& link)> ask;
  };
  void setPrompt(Prompt prompt) { m_prompt = std::move(prompt); }

  // Looks in `text`, or else on the clipboard. An accepted share link is imported at once; an
  // accepted subscription URL waits for the server editor to take it.
  Future<void> checkClipboardForLink(std::optional<QString> text = {});
  QString takeAcceptedClipboardLink() { return std::exchange(m_accepted, {}); }

 private:
  AppState& m_state;
  ProfilesActions& m_profiles;
  Prompt m_prompt;
  QString m_lastAsked;
  QString m_accepted;
  bool m_asking = false;
};

}  // namespace kestrune::app
