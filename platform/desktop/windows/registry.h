// The current user's part of the registry, in the few forms that the app reads and writes.
// These calls block only briefly; any thread may make them.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "base/result.h"

namespace kestrune::platform {

// Under HKEY_CURRENT_USER, or HKEY_LOCAL_MACHINE for the reads that say so. An empty name is the
// key's default value.
std::optional<QString> ReadText(const QString& key, const QString& name, bool machine = false);
std::optional<uint32_t> ReadNumber(const QString& key, const QString& name);
std::optional<QByteArray> ReadBinary(const QString& key, const QString& name);

// Makes the key where it is missing.
Status WriteText(const QString& key, const QString& name, const QString& value);
Status WriteBinary(const QString& key, const QString& name, const QByteArray& value);
Status WriteNumber(const QString& key, const QString& name, uint32_t value);
// A value that is not there counts as removed.
Status RemoveValue(const QString& key, const QString& name);

}  // namespace kestrune::platform
