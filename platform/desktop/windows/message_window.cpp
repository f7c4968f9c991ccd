#include "platform/desktop/windows/message_window.h"

#include <map>

namespace kestrune::platform {
namespace {

struct Entry {
  UINT message;
  MessageWindow::Handler handler;
};

std::map<int, Entry>& Handlers() {
  static auto* const handlers = new std::map<int, Entry>();
  return *handlers;
}

}  // namespace

MessageWindow& MessageWindow::Shared() {
  static auto* const window = new MessageWindow();
  return *window;
}

// Not a message-only window: those hear no broadcasts.
MessageWindow::MessageWindow() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW type{.cbSize = sizeof(WNDCLASSEXW),
                   .lpfnWndProc = &Procedure,
                   .hInstance = instance,
                   .lpszClassName = L"KestruneMessages"};
  RegisterClassExW(&type);
  handle_ = CreateWindowExW(WS_EX_TOOLWINDOW, type.lpszClassName, L"Kestrune", WS_POPUP, 0, 0, 0, 0,
                            nullptr, nullptr, instance, nullptr);
}

int MessageWindow::Add(UINT message, Handler handler) {
  static int next = 0;
  Handlers().emplace(++next, Entry{message, std::move(handler)});
  return next;
}

void MessageWindow::Remove(int id) { Handlers().erase(id); }

LRESULT CALLBACK MessageWindow::Procedure(HWND window, UINT message, WPARAM word, LPARAM data) {
  // A copy, since a handler may add or remove others.
  const std::map<int, Entry> handlers = Handlers();
  for (const auto& [id, entry] : handlers) {
    LRESULT result = 0;
    if (entry.message == message && entry.handler(word, data, result)) return result;
  }
  // Asked to close, the window stays: it serves the app until the app ends.
  if (message == WM_CLOSE) return 0;
  return DefWindowProcW(window, message, word, data);
}

}  // namespace kestrune::platform
