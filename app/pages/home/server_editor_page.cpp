/*
 * Shows one form for adding or editing a server or a subscription, and turns it into a change of
 * the stored profiles. The constructors differ in the draft and profile id they start from; the
 * rows then read and write that one draft through bindings, and a change of its type rebuilds
 * them. The profile id and the draft's original map together tell the cases apart: no id means
 * adding, an id with an original means a server, an id without one a subscription. Saving and
 * deleting both end in finishWith, which blocks a second save while the change runs and closes the
 * page on success.
 */
#include "app/pages/home/server_editor_page.h"

#include "app/pages/home/flags.h"
#include "app/pages/home/model/country_codes.h"
#include "app/pages/home/server_actions.h"
#include "app/pages/home/server_picker_page.h"
#include "app/pages/home/tls_pages.h"
#include "app/shell/app.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/qr_code.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/sliding_views.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

constexpr int kTitleWidth = 108;

// The table holds functions rather than texts, so only the matching text is fetched. A type that
// is not listed gives an empty tip, which typeListPage takes as a sign to use the plain row
// height.
QString nodeTypeTip(NodeType type) {
  const std::pair<NodeType, QString (*)()> tips[] = {
      {NodeType::subscribe, AppStrings::subscribeTypeTip},
      {NodeType::vmess, AppStrings::vmessTypeTip},
      {NodeType::vless, AppStrings::vlessTypeTip},
      {NodeType::relay, AppStrings::relayTypeTip},
      {NodeType::https, AppStrings::httpsTypeTip},
      {NodeType::http2, AppStrings::http2TypeTip},
      {NodeType::http3, AppStrings::http3TypeTip},
      {NodeType::trojan, AppStrings::trojanTypeTip}};
  for (const auto& [known, tip] : tips) {
    if (known == type) return tip();
  }
  return {};
}

NodeDraft draftWithUrl(const QString& url) {
  NodeDraft draft;
  draft.fields[NodeFieldKey::url] = url;
  return draft;
}

}  // namespace

// Passing no profile id is what makes this the adding form: the title, the actions at the bottom
// and the way of saving follow from it.
ServerEditorPage::ServerEditorPage(App& app)
    : ServerEditorPage(app, draftWithUrl(app.clipboard.takeAcceptedClipboardLink()), std::nullopt) {
}

ServerEditorPage::ServerEditorPage(App& app, const Profile& subscription)
    : ServerEditorPage(app, NodeDraft::fromSubscription(subscription), subscription.id) {}

ServerEditorPage::ServerEditorPage(App& app, const Node& node)
    : ServerEditorPage(app, NodeDraft::fromNode(*node.map), node.profileId) {}

ServerEditorPage::ServerEditorPage(App& app, NodeDraft draft, std::optional<qint64> profileId)
    : TablePage(profileId ? AppStrings::editNode() : AppStrings::addServer()),
      m_app(app),
      m_draft(std::move(draft)),
      m_profileId(profileId) {
  // Save is open only while no change is running and the draft lacks no required field. The busy
  // part keeps a second tap from sending the same change again.
  addSaveAction([this] { save(); }, [this] { return !m_busy.get() && !m_draft->missingField(); });
  bar().setBusy(m_busy);

  TableCell& type = section().row("node_type", AppStrings::nodeType()).detail([this] {
    return nodeTypeDisplayName(m_draft->type);
  });
  // A subscription stays one.
  if (!m_profileId || editsServer())
    type.reports("首页", "选择节点类型").opens([this] { return typeListPage(); });

  // Watches the type alone, so typing in a field does not rebuild the rows under the user's
  // cursor. The actions are added outside the rebuilt part and stay as they are when the type
  // changes.
  rebuildOn([this] { return m_draft->type; },
            [this](NodeType current) {
              TableSection& rows =
                  section({}, current == NodeType::vmess ? AppStrings::vmessTip()
                                                         : AppStrings::addNodeDisclaimer());
              // The kind of field picks the addRow overload at compile time, so a new kind in
              // NodeField needs an overload of its own here.
              for (const NodeField& field : nodeFieldsOf(current))
                std::visit([&](const auto& kind) { addRow(rows, kind); }, field);
            });
  addActions();
}

void ServerEditorPage::addRow(TableSection& rows, const NodeTextField& field) {
  const QString key = "field_" + enumName(field.key);
  const Binding<QString> value = draftField(m_draft, field.key);
  // Being required outranks a length limit: a required field with a limit shows the required tip,
  // and the limit still applies through maxLength.
  const QString placeholder = field.required        ? AppStrings::requiredTip()
                              : field.maxLength > 0 ? AppStrings::passwordMaxTip()
                                                    : AppStrings::optionalTip();
  TableCell& row = rows.field(key, nodeFieldLabel(field.key), value,
                              {.placeholder = placeholder,
                               .secret = field.masked,
                               .digitsOnly = field.keyboard == NodeTextField::Keyboard::digits,
                               .maxLength = field.maxLength,
                               .color = ColorKey::textFieldText})
                       .titleWidth(kTitleWidth);
  if (field.infoButton) {
    // Keeps only a bool, so the button does not depend on `field` after this call. Fields other
    // than the port get the tip about the maximum.
    row.info(key + "_info", [isPort = field.key == NodeFieldKey::port] {
      isPort ? showTip(AppStrings::port(), AppStrings::portListHint())
             : showTip(AppStrings::maximum(), AppStrings::maximumTip());
    });
  }
  if (field.flagButton) {
    auto* button = new Pressable("node_flag", [this] { chooseFlag(); });
    button->setToolTip(AppStrings::flag());
    (new Column(button))->addWidget(new FlagImage([this] {
      // The flag is worked out from the remarks whenever they change and has no field of its own
      // in the draft.
      return detectCountryCode(m_draft->text(NodeFieldKey::remarks));
    }));
    button->layout()->setContentsMargins(2, 8, 2, 8);
    row.trailing(button);
  }
  // The label follows the typing: "0" and " 0 " show AEAD, while "00" and an empty field show
  // nothing.
  if (field.aeadHint)
    row.trailing(new Label([value] { return value.get().trimmed() == "0" ? "AEAD" : ""; },
                           {.size = 15, .color = kSecondaryGrey}));
}

void ServerEditorPage::addRow(TableSection& rows, const NodeOptionField& field) {
  // The page is made only at the tap, so the field is copied into the callback.
  rows.row("option_" + enumName(field.key), nodeOptionLabel(field.key))
      .detail([value = draftOption(m_draft, field)] { return optionValueLabel(value.get()); })
      .opens([this, field] { return optionPage(field); });
}

void ServerEditorPage::addRow(TableSection& rows, const NodeSwitchField& field) {
  rows.toggle("switch_" + enumName(field.key), nodeOptionLabel(field.key),
              draftSwitch(m_draft, field.key));
}

void ServerEditorPage::addRow(TableSection& rows, const NodeFilterField&) {
  rows.row("filter", AppStrings::filter())
      .detail([this] { return m_filterExpanded.get() ? QString() : m_draft->filter.simplified(); })
      .trailing(
          new AppIcon([this] { return m_filterExpanded.get() ? Icon::chevronDown : Icon::chevron; },
                      12, ColorKey::detailLabelText))
      .onTap([this] { m_filterExpanded.set(!m_filterExpanded.get()); });
  auto* padded = new QWidget;
  (new Column(padded))
      ->addWidget(new AppTextArea("filter_text", m_draft.field(&NodeDraft::filter),
                                  {.placeholder = AppStrings::filterPlaceholder()}));
  padded->layout()->setContentsMargins(12, 8, 12, 8);
  rows.add(new ExpandingSection(m_filterExpanded, padded));
}

void ServerEditorPage::addActions() {
  TableSection& actions = section();
  // The adding form has nothing to share or delete yet. Its two actions import on their own and do
  // not touch the draft.
  if (!m_profileId) {
    actions.row("node_scan", AppStrings::scanQrCode()).icon(Icon::scan).onTap([this] {
      importFromQrImage(m_app);
    });
    actions.row("node_import", AppStrings::importMore()).icon(Icon::database).onTap([this] {
      importProfileFile(m_app);
    });
    return;
  }
  actions.row("node_share", AppStrings::shareNode())
      .icon(Icon::heart)
      .reports("首页", "分享节点")
      .onTap([this] { share(); });
  actions.row("node_copy_json", AppStrings::copyJson())
      .icon(Icon::code)
      .reports("首页", "复制JSON")
      .onTap([this] {
        // Reads the draft at the tap, so the copy includes edits that are not saved yet.
        copyToClipboard(editorJsonText(m_draft.get()));
        showSuccessHud(AppStrings::copied());
      });
  actions.row("node_copy_url", AppStrings::copyUrl())
      .icon(Icon::copy)
      .reports("首页", "复制节点链接")
      .onTap([this] { copyUrl(); });
  section()
      .row("node_delete", AppStrings::delete_())
      .destructive()
      .reports("首页", "删除节点")
      .onTap([this] { remove(); });
}

Page* ServerEditorPage::typeListPage() {
  auto* page = new ChoicePage(AppStrings::nodeType(), {.keyPrefix = "type_"});
  for (NodeType type : enumValues<NodeType>()) {
    // A stored server may change to another server type but not into a subscription, just as a
    // subscription cannot change its type.
    if (type == NodeType::subscribe && editsServer()) continue;
    // The section begins at this type, so the order of the enum decides which types stand above it
    // and which belong to it.
    if (type == NodeType::shadowsocks)
      page->startSection(AppStrings::selectType(), AppStrings::wireGuardTrademark());
    const auto choose = [this, type] {
      // Picking the type already set leaves the draft alone, so changeType does not run over what
      // was typed.
      if (type != m_draft->type)
        m_draft.update([type](NodeDraft& draft) { draft.changeType(type); });
    };
    page->addChoice(enumName(type), nodeTypeDisplayName(type), type == m_draft->type, choose)
        .subtitle(nodeTypeTip(type))
        .rowHeight(nodeTypeTip(type).isEmpty() ? TableCell::kHeight : 52);
  }
  return page;
}

// TLS, transport and the proxy to dial through have pages of their own; other options fall through
// to a plain list. The TLS page gets the whole draft, the rest work on the one bound value.
Page* ServerEditorPage::optionPage(const NodeOptionField& field) {
  const Binding<QString> value = draftOption(m_draft, field);
  if (field.key == NodeOptionKey::tls) return tlsSettingsPage(m_draft);
  if (field.key == NodeOptionKey::transport) {
    return transportPage(value, m_draft->optionChoices(field));
  }
  if (field.key == NodeOptionKey::proxyThrough) {
    // A stored server is excluded by its stored name, because its neighbours still refer to that
    // one: if "A" has just been retyped as "B", their chains still lead to "A". A new server has
    // only its remarks to go by.
    auto* picker =
        new ServerPickerPage(m_app, AppStrings::proxyThrough(), value.get(),
                             editsServer() ? originalName() : m_draft->text(NodeFieldKey::remarks),
                             [value](const Node& node) { value.set(node.name); });
    // Dialling directly is kept as an empty name, which is also the value for which the picker
    // marks its "Direct" row.
    picker->offerDirect([value] { value.set(""); });
    picker->bar().addTextAction("cancel", AppStrings::cancel(), [picker] { picker->close(); });
    return picker;
  }
  const QHash<QString, QString> descriptions = {{"packetaddr", "Supported by v2ray 5+"},
                                                {"xudp", "Supported by xray"}};
  std::vector<Choice<QString>> choices;
  for (const QString& choice : m_draft->optionChoices(field))
    choices.push_back({choice, optionValueLabel(choice), descriptions.value(choice), choice});
  return choicePage(nodeOptionLabel(field.key), choices, value);
}

void ServerEditorPage::chooseFlag() {
  reportUsageEvent("首页", "选择国旗");
  const Binding<QString> remarks = draftField(m_draft, NodeFieldKey::remarks);
  // The remarks are read again when a flag is picked, and the flag is written into that text; the
  // icon beside the field then follows by itself.
  push(flagPickerPage(detectCountryCode(remarks.get()), [remarks](const QString& code) {
    remarks.set(applyCountryFlag(remarks.get(), code));
  }));
}

// The name as stored, not as typed in the form. A subscription has no original and so gives the
// empty name, which removeServers takes to mean the whole profile.
QString ServerEditorPage::originalName() const {
  return toQString(m_draft->original["name"].ToString());
}

void ServerEditorPage::save() {
  reportUsageEvent("首页", "保存节点");
  const NodeDraft draft = m_draft.get();
  ProfilesActions& profiles = m_app.profiles;
  // Asked first, because a subscription being edited has a profile id too. The later branches add
  // a new server, refuse a bad subscription address, change a stored subscription and add a new
  // one, in that order.
  if (editsServer()) {
    // The server would keep its old type, with what was typed for the new one.
    if (!draft.canBeSaved()) return showResultHud(AppStrings::saveNotSupported());
    const ValueMap node = nodeMapFromEditor(draft);
    // Takes copies of the id and both names, since the page and its draft may be gone when this
    // runs. Only the app's state is held by reference.
    const auto followRename = [&state = m_app.state, id = *m_profileId, from = originalName(),
                               to = toQString(node["name"].ToString())] {
      saveHomeFolds(state, renameFoldMember(state.appSetting.peek().homeFolds, id, from, to));
    };
    // The folds follow the server even when the editor is left before the change is through.
    const Future<void> replaced = profiles.replaceNodeInProfile(*m_profileId, originalName(), node);
    replaced.then(&m_app.profiles, followRename);
    finishWith(replaced);
  } else if (draft.type != NodeType::subscribe) {
    // Only a new server gets here, as the type of a stored subscription cannot be changed. It is
    // written as YAML and imported as a local profile's content.
    const std::optional<QString> text = nodeYamlText(draft);
    if (!text) return showResultHud(AppStrings::saveNotSupported());
    finishWith(profiles.importLocalServers(draft.serverName(), text->toUtf8()));
  } else if (!isValidUrl(draft.text(NodeFieldKey::url))) {
    showResultHud(AppStrings::urlTip({}).trimmed());
  } else if (m_profileId) {
    // The stored profile serves as the base for the edited one; a new subscription below starts
    // from an empty profile.
    finishWith(profiles.updateProfileAndApply(
        *m_profileId, [&](Profile& profile) { profile = subscriptionFromEditor(draft, profile); }));
  } else {
    // This profile only carries the form's values to the import and is not stored itself.
    const Profile wanted = subscriptionFromEditor(draft, {});
    finishWith(profiles.importSubscriptionUrl(wanted.url, {.label = wanted.label,
                                                           .userAgent = wanted.userAgent,
                                                           .includeKeyword = wanted.includeKeyword,
                                                           .maximum = wanted.maximum,
                                                           .udpRelay = wanted.udpRelay,
                                                           .allowInsecure = wanted.allowInsecure,
                                                           .tcpFastOpen = wanted.tcpFastOpen}));
  }
}

void ServerEditorPage::remove() {
  const AppState& state = m_app.state;
  const bool isCurrent = state.currentProfileId.get() == m_profileId;
  // Refuses what is in use. With profile 3 current and "A" selected in it, "A" cannot be deleted
  // but "B" can; in profile 4 even an "A" can. A subscription that is current is refused outright.
  // The stored name is compared, so an unsaved rename makes no difference.
  if (isCurrent &&
      (!editsServer() ||
       state.selectedMap->value(kGlobalGroup, state.proxyName(kGlobalGroup).value_or("")) ==
           originalName())) {
    return showResultHud(AppStrings::cannotDeleteInUse());
  }
  // Tied to the page, so nothing is deleted if the editor is closed before the answer comes.
  confirmDeletion(state.appSetting->subscriptionDeleteConfirm).then(this, [this](bool confirmed) {
    if (!confirmed) return;
    // The last argument also guards the current profile's last server. The success toast hangs on
    // the profiles object, because finishWith closes this page when the change succeeds.
    finishWith(removeServers(m_app, {{*m_profileId, originalName()}}, true))
        .then(&m_app.profiles, [] { showSuccessHudDelayed(AppStrings::deleteSuccess()); });
  });
}

Future<void> ServerEditorPage::finishWith(const Future<void>& change) {
  m_busy.set(true);
  // Tied to the page, so neither the busy flag nor close() is touched once it has gone. After a
  // failure the page stays open with its input, and saving is possible again.
  change.onResult(this, [this](const Status& outcome) {
    m_busy.set(false);
    if (outcome) close();
  });
  // Told even when the editor has been left before the change is through. An import shows its own
  // failure.
  if (m_profileId)
    change.onError(&m_app.profiles, [](const Error& error) { showResultHud(error); });
  return change;
}

void ServerEditorPage::share() {
  // The sheet works on the draft as it stands when it opens.
  const NodeDraft draft = m_draft.get();
  // Puts off building the link until an option is tapped, so a type without a link can still open
  // the sheet and export JSON.
  const auto withLink = [draft](std::function<void(const QString&)> use) {
    return [draft, use] {
      const std::optional<QString> link = editorShareText(draft);
      link ? use(*link) : showResultHud(AppStrings::notSupported());
    };
  };
  showOptionSheet(
      this,
      {{"share_qr", AppStrings::qrcode(), withLink(showQrCodePage)},
       {"share_json", "JSON",
        [draft] { exportFile(exportFileName(draft, "json"), editorJsonText(draft).toUtf8()); }},
       {"share_url", "URL", withLink([draft](const QString& link) {
          exportFile(exportFileName(draft, "txt"), link.toUtf8());
        })}},
      {.header = AppStrings::shareNode()});
}

void ServerEditorPage::copyUrl() {
  const std::optional<QString> link = editorShareText(m_draft.get());
  if (!link) return showResultHud(AppStrings::notSupported());
  // The app's own clipboard check is told about the link just copied. If that leads to a question,
  // the toast is left out so as not to get in its way.
  copyToClipboard(*link);
  // The check is over at once when it has nothing to ask.
  if (m_app.clipboard.checkClipboardForLink(*link).isDone()) showSuccessHud(AppStrings::copied());
}

}  // namespace kestrune::app
