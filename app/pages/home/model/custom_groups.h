// The members of the groups that the user defines.
#pragma once

#include "app/models/app_state.h"

namespace kestrune::app {

// The names in which the expression finds a match, ignoring case: all for a blank expression, and
// none for one that does not compile.
QStringList filterNodeNamesByRegex(const QString& expression, QStringList names);

// The profiles and then the servers chosen by hand; none if the group has an expression. With the
// running core's group, only those that it has: the configuration leaves out a server that is gone.
QStringList customGroupFixedMembers(const CustomGroupProps& group,
                                    const Group* coreGroup = nullptr);

// With an expression: the running core's members of the group, else the matches among
// `serverNames`.
QStringList groupMembers(const CustomGroupProps& group, const Group* coreGroup,
                         const QStringList& serverNames);

// The first of `preferred`, `current` and the first member that is a member.
QString resolveSelectedName(const QString& current, const QStringList& members,
                            const QString& preferred);

// resolveSelectedName() with the core's choice and the current profile's.
QString selectedMemberOf(const AppState& state, const QString& group, const QStringList& members);

// Also forgets the group of simple mode if that is gone.
AppSettingProps withCustomGroups(AppSettingProps settings, const QList<CustomGroupProps>& groups);

// Simple mode, the scenes and the policy groups that named the group by its old name name it by
// the new one.
AppSettingProps withRenamedCustomGroup(AppSettingProps settings, const QString& from,
                                       const QString& to);
// The same for a profile's saved choices: the one within the group, and those of the group.
SelectedMap withRenamedCustomGroup(SelectedMap selected, const QString& from, const QString& to);

}  // namespace kestrune::app
