// All of the user's servers at once: in from a text, out to one, or gone. A run goes on, to its
// end, when the transfer is destroyed meanwhile, as with the page that holds it.
#pragma once

#include "app/profiles/profiles_actions.h"

namespace kestrune::app {

class NodeTransfer {
 public:
  // `onChanged` is called when a run has changed any profile, even if it then failed.
  NodeTransfer(AppState& state, ProfilesActions& profiles, const AppPaths& paths,
               std::function<void()> onChanged);

  // Takes the text's share links, else its subscription URLs, else all of it as one profile named
  // after the file. Gives the number of profiles stored, and stops at the first failure.
  Future<int> importNodes(QString fileName, QString text);
  // A URL for each subscription, and a share link for each server of the other profiles.
  Future<QStringList> exportNodes() const;
  Future<void> deleteAllNodes();

 private:
  AppState& m_state;
  ProfilesActions& m_profiles;
  AppPaths m_paths;
  std::function<void()> m_onChanged;
};

}  // namespace kestrune::app
