#include "platform/desktop/windows/registry.h"

#include "platform/windows/windows_error.h"

namespace kestrune::platform {
namespace {

const wchar_t* Wide(const QString& text) { return reinterpret_cast<const wchar_t*>(text.utf16()); }

std::optional<QByteArray> Read(HKEY root, const QString& key, const QString& name, DWORD types) {
  DWORD size = 0;
  if (RegGetValueW(root, Wide(key), Wide(name), types, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  QByteArray value(static_cast<qsizetype>(size), '\0');
  if (RegGetValueW(root, Wide(key), Wide(name), types, nullptr, value.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(size);
  return value;
}

Status Write(const QString& key, const QString& name, DWORD type, const void* data, DWORD size) {
  HKEY opened = nullptr;
  LSTATUS code = RegCreateKeyExW(HKEY_CURRENT_USER, Wide(key), 0, nullptr, 0, KEY_SET_VALUE,
                                 nullptr, &opened, nullptr);
  if (code == ERROR_SUCCESS) {
    code = RegSetValueExW(opened, Wide(name), 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(opened);
  }
  if (code != ERROR_SUCCESS) {
    return Fail("write {}\\{}: {}", key.toStdString(), name.toStdString(), WindowsError(code));
  }
  return {};
}

}  // namespace

std::optional<QString> ReadText(const QString& key, const QString& name, bool machine) {
  const auto value =
      Read(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ);
  if (!value) return std::nullopt;
  QString text(reinterpret_cast<const QChar*>(value->constData()), value->size() / 2);
  while (text.endsWith(QChar(0))) text.chop(1);
  return text;
}

std::optional<uint32_t> ReadNumber(const QString& key, const QString& name) {
  const auto value = Read(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD);
  if (!value || value->size() != sizeof(DWORD)) return std::nullopt;
  DWORD number = 0;
  std::memcpy(&number, value->constData(), sizeof(number));
  return number;
}

std::optional<QByteArray> ReadBinary(const QString& key, const QString& name) {
  return Read(HKEY_CURRENT_USER, key, name, RRF_RT_REG_BINARY);
}

Status WriteText(const QString& key, const QString& name, const QString& value) {
  return Write(key, name, REG_SZ, value.utf16(), static_cast<DWORD>((value.size() + 1) * 2));
}

Status WriteBinary(const QString& key, const QString& name, const QByteArray& value) {
  return Write(key, name, REG_BINARY, value.constData(), static_cast<DWORD>(value.size()));
}

Status WriteNumber(const QString& key, const QString& name, uint32_t value) {
  const DWORD number = value;
  return Write(key, name, REG_DWORD, &number, sizeof(number));
}

Status RemoveValue(const QString& key, const QString& name) {
  const LSTATUS code = RegDeleteKeyValueW(HKEY_CURRENT_USER, Wide(key), Wide(name));
  if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND) {
    return Fail("remove {}\\{}: {}", key.toStdString(), name.toStdString(), WindowsError(code));
  }
  return {};
}

}  // namespace kestrune::platform
