// What any program of this machine may send to the TUN helper service, which runs with the system's
// rights: one request, its head, its query and its body.
#include "helper/service/http.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<helper::HttpRequest> request = helper::ParseRequest(text);
  if (request && request->body.size() > text.size()) std::abort();
  return 0;
}
