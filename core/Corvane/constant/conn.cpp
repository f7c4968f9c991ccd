#include "core/Corvane/constant/conn.h"

namespace kestrune {

std::string Chain::ToString() const {
  return size() < 2 ? Last() : fmt::format("{}[{}]", back(), front());
}

}  // namespace kestrune
