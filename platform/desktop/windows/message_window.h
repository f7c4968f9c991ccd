// A hidden top-level window of the app's own, for what Windows tells such windows alone: power
// events, the end of the session, hot keys, colour changes, and clicks on a notification's icon.
// Qt's event loop delivers its messages. UI thread only.
#pragma once

#include <functional>

#include "platform/windows/system_headers.h"

namespace kestrune::platform {

class MessageWindow {
 public:
  // Gives true where it has answered the message with `result`.
  using Handler = std::function<bool(WPARAM, LPARAM, LRESULT& result)>;

  static MessageWindow& Shared();

  HWND handle() const { return handle_; }
  // Several handlers may share a message; each one in turn until one answers.
  int Add(UINT message, Handler handler);
  void Remove(int id);

 private:
  MessageWindow();
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM, LPARAM);

  HWND handle_ = nullptr;
};

}  // namespace kestrune::platform
