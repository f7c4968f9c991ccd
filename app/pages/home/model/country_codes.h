// The country that a server's name points to, as a lower-case two-letter code; empty for none.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace kestrune::app {

// By a flag emoji, else a code that stands out in the name, else the name of a country or city.
QString detectCountryCode(const QString& name);

// The name with this country's flag emoji, in place of any that it had.
QString applyCountryFlag(const QString& name, const QString& code);

bool hasFlagImage(const QString& code);

struct FlagGroup {
  QChar letter;
  QStringList codes;  // in upper case
};

// What the flag picker offers, from A to Z.
QList<FlagGroup> flagGroups();

}  // namespace kestrune::app
