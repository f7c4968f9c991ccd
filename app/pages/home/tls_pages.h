// The server editor's pages for TLS and the transport. Each edits the draft as the user goes.
#pragma once

#include "app/profiles/nodes/node_draft.h"
#include "app/state/observable.h"

namespace kestrune::app {

class Page;

Page* tlsSettingsPage(Binding<NodeDraft> draft);
Page* transportPage(Binding<QString> transport, const QStringList& choices);

// Parts of a draft, for rows.
Binding<QString> draftField(Binding<NodeDraft> draft, NodeFieldKey key);
Binding<QString> draftOption(Binding<NodeDraft> draft, NodeOptionField row);
Binding<bool> draftSwitch(Binding<NodeDraft> draft, NodeOptionKey key);

}  // namespace kestrune::app
