// The editor of one on-demand rule. It works on a copy, which only saving hands over.
#pragma once

#include "app/models/selection_props.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class OnDemandRuleEditorPage : public TablePage {
 public:
  OnDemandRuleEditorPage(const OnDemandRuleProps& rule,
                         std::function<void(const OnDemandRuleProps&)> onSave);

 private:
  void addValueRows(TableSection& rows, const QString& key, Binding<QStringList> values);
  void addOnDemandValue(Binding<QStringList> values);

  Observable<OnDemandRuleProps> m_draft;
};

QString onDemandActionText(OnDemandRuleAction action);
QString onDemandNetworkText(OnDemandRuleNetwork network);

}  // namespace kestrune::app
