// The sections that are lists of lines, described as data: how a line shows in the list, which rows
// edit it, and how those turn back into a line. SectionPage and LineEditorPage serve them all.
#pragma once

#include <QMap>
#include <functional>
#include <vector>

#include "app/ui_kit/icon.h"

namespace kestrune::app {

// A line's parts by the keys of the rows that edit them. A switch holds "true" or the empty text.
using LineValues = QMap<QString, QString>;

struct FormRow {
  enum Kind { field, number, area, toggle, choice, policy };

  Kind kind;
  QString key;
  QString label;
  QString placeholder = {};
  bool required = false;  // while it shows
  QStringList choices = {};
  std::function<bool(const LineValues&)> shown = {};
};

struct FormGroup {
  std::vector<FormRow> rows;
  std::function<QString(const LineValues&)> footer = {};
  QString header = {};
};

struct LineSummary {
  QString title;
  QString subtitle;
  QString detail;
  bool inactive = false;  // it stays in the file, but does nothing
};

struct SectionKind {
  QString key;
  QStringView section;
  QString title;
  QString addTitle;
  QString editTitle;
  Icon icon;
  QString footer;
  QString newLine;
  std::vector<FormGroup> form;
  LineSummary (*summarize)(const QString& line);
  LineValues (*read)(const QString& line);
  // `before` is the line being edited: what the form does not show is taken from it.
  QString (*write)(const LineValues& values, const QString& before);
  // Why the values cannot be saved; null or empty when they can.
  QString (*complaint)(const LineValues& values) = nullptr;
};

// In the current language.
std::vector<SectionKind> sectionKinds();

}  // namespace kestrune::app
