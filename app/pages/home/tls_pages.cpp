/*
 * Builds the editor pages for a server's TLS settings and transport from two-way bindings. A row
 * reads its value through its binding and writes it back the same way, so the pages keep no copy
 * and need no save step. draftField, draftOption and draftSwitch each bind one entry of the draft,
 * and tlsSettingsPage lays these out as rows. It opens the fragment and fingerprint pages with
 * narrower bindings onto the same draft.
 */
#include "app/pages/home/tls_pages.h"

#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

constexpr int kTitleWidth = 96;

// Shows an option that is stored as text as a switch. Only kOptionEnable reads as on, so any other
// text, an empty one included, shows as off. Flipping the switch writes one of the two constants.
Binding<bool> optionFlag(Binding<NodeDraft> draft, NodeOptionKey key) {
  return draftOption(draft, {key})
      .map([](const QString& value) { return value == kOptionEnable; },
           [](bool on) { return QString(on ? kOptionEnable : kOptionDisable); });
}

Page* fragmentPage(Binding<TlsFragmentOptions> fragment) {
  auto* page = new TablePage(AppStrings::fragments());
  const auto addField = [&](TableSection& rows, const QString& key, const QString& title,
                            QString TlsFragmentOptions::*member) {
    // The default is taken from a fresh TlsFragmentOptions, so the placeholder and the value
    // stored for a blank field are the same.
    const QString fallback = TlsFragmentOptions().*member;
    const auto orFallback = [fallback](const QString& text) {
      return text.trimmed().isEmpty() ? fallback : text.trimmed();
    };
    // Reading passes the text through unchanged, and only writing cleans it: spaces at both ends
    // go, and a blank text becomes the default. Packets is the one field that is not limited to
    // digits.
    rows.field("fragment_" + key, title, fragment.field(member).map(std::identity(), orFallback),
               {.placeholder = fallback, .digitsOnly = member != &TlsFragmentOptions::packets})
        .titleWidth(kTitleWidth);
  };
  // The switch writes only the enabled member, so the lengths and intervals that were entered are
  // kept while fragments are off.
  page->section({}, AppStrings::tlsFragmentsFooter())
      .toggle("fragment_enabled", AppStrings::enable(),
              fragment.field(&TlsFragmentOptions::enabled));
  TableSection& length = page->section(AppStrings::fragments(), AppStrings::fragmentLengthFooter());
  addField(length, "length_min", AppStrings::minValue(), &TlsFragmentOptions::lengthMin);
  addField(length, "length_max", AppStrings::maxValue(), &TlsFragmentOptions::lengthMax);
  TableSection& interval =
      page->section(AppStrings::interval(), AppStrings::fragmentIntervalFooter());
  addField(interval, "interval_min", AppStrings::minValue(), &TlsFragmentOptions::intervalMin);
  addField(interval, "interval_max", AppStrings::maxValue(), &TlsFragmentOptions::intervalMax);
  addField(page->section(), "packets", AppStrings::packets(), &TlsFragmentOptions::packets);
  return page;
}

Page* fingerprintListPage(Binding<QString> fingerprint) {
  // These names only add a note to their rows. What is offered comes from fingerprintNames(), so a
  // name that is missing there has no effect here.
  const QStringList postQuantum = {"Safari26_3", "Chrome120", "Chrome140", "Firefox148"};
  std::vector<Choice<QString>> choices;
  for (const QString& name : fingerprintNames()) {
    // The first member is the value that gets stored, so the draft receives the plain name and not
    // the label shown for it.
    choices.push_back({name, optionValueLabel(name),
                       postQuantum.contains(name) ? AppStrings::fingerprintPqSupport() : QString(),
                       name});
  }
  return choicePage(AppStrings::fingerprint(), choices, fingerprint);
}

}  // namespace

Binding<QString> draftField(Binding<NodeDraft> draft, NodeFieldKey key) {
  return {[=] { return draft.get().fields.value(key); },
          [=](const QString& text) {
            // The inner lambda borrows the key and the text, so it relies on being run before
            // update returns.
            draft.update([&](NodeDraft& value) { value.fields[key] = text; });
          }};
}

Binding<QString> draftOption(Binding<NodeDraft> draft, NodeOptionField row) {
  // Reads go through the draft's shownOptionValue and take the whole row, whereas writes go
  // straight into the options under the row's key.
  return {[=] { return draft.get().shownOptionValue(row); },
          [=](const QString& text) {
            draft.update([&](NodeDraft& value) { value.options[row.key] = text; });
          }};
}

// Switches are a map of their own, apart from the options. HTTP/2 is kept here as a bool, while
// TLS and allowInsecure are options kept as text and go through optionFlag.
Binding<bool> draftSwitch(Binding<NodeDraft> draft, NodeOptionKey key) {
  return {[=] { return draft.get().switches.value(key); },
          [=](bool on) { draft.update([&](NodeDraft& value) { value.switches[key] = on; }); }};
}

Page* tlsSettingsPage(Binding<NodeDraft> draft) {
  auto* page = new TablePage(AppStrings::tls());
  // Returns the cell so that a caller can go on chaining, as the ALPN row does to add its info
  // button.
  const auto addField = [&](TableSection& rows, NodeFieldKey key,
                            const QString& placeholder = AppStrings::optionalTip()) -> TableCell& {
    return rows
        .field("tls_" + enumName(key), nodeFieldLabel(key), draftField(draft, key),
               {.placeholder = placeholder, .color = ColorKey::textFieldText})
        .titleWidth(kTitleWidth);
  };
  TableSection& basics = page->section({}, AppStrings::sniHint());
  basics.toggle("tls_enabled", AppStrings::tls(), optionFlag(draft, NodeOptionKey::tls));
  addField(basics, NodeFieldKey::sni);
  // The protocols are only a placeholder: a field left empty stays empty in the draft.
  addField(basics, NodeFieldKey::alpn, "h2,http/1.1").info("tls_alpn_info", [] {
    showTip(AppStrings::alpn(), AppStrings::alpnHint());
  });

  TableSection& trust = page->section({}, AppStrings::tlsSha256Footer());
  trust.toggle("tls_allowInsecure", AppStrings::allowInsecure(),
               optionFlag(draft, NodeOptionKey::allowInsecure));
  addField(trust, NodeFieldKey::sha256);

  // The row and the page it opens share this binding, so a pick on that page goes into the draft,
  // where the row's detail reads it.
  const Binding<QString> fingerprint = draftOption(draft, {NodeOptionKey::fingerprint});
  page->section({}, AppStrings::tlsFingerprintFooter())
      .row("tls_fingerprint", AppStrings::fingerprint())
      .detail([=] { return optionValueLabel(fingerprint.get()); })
      .opens([=] { return fingerprintListPage(fingerprint); });

  TableSection& reality = page->section({}, AppStrings::tlsRealityFooter());
  addField(reality, NodeFieldKey::publicKey, AppStrings::publicKeyHint());
  addField(reality, NodeFieldKey::shortId, AppStrings::shortIdHint());
  addField(page->section(), NodeFieldKey::ech, AppStrings::echHint());
  page->section({}, AppStrings::tlsHttp2Footer())
      .toggle("tls_http2", AppStrings::http2(), draftSwitch(draft, NodeOptionKey::http2));

  // Narrows the draft to its fragment part. fragmentPage narrows it further to single members, and
  // each edit there still ends up in this draft.
  const Binding<TlsFragmentOptions> fragment = draft.field(&NodeDraft::fragment);
  page->section({}, AppStrings::tlsFragmentsFooter())
      .row("tls_fragments", AppStrings::fragments())
      .detail([=] { return enabledText(fragment.get().enabled); })
      .opens([=] { return fragmentPage(fragment); });
  return page;
}

// Takes a plain text binding and not the draft, so the caller decides where the chosen name is
// stored and which names are offered.
Page* transportPage(Binding<QString> transport, const QStringList& choices) {
  auto* page = new TablePage(AppStrings::transport());
  page->section(AppStrings::transport())
      .row("transport_name", AppStrings::name())
      .detail(transport)
      .opens([=] { return textChoicePage(AppStrings::transport(), choices, transport); });
  return page;
}

}  // namespace kestrune::app
