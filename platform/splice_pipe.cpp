/*
 * Hands a pipe's two descriptors and its counts from object to object, leaving the source at -1
 * and 0, so that each end keeps one owner.
 */
#include "platform/splice_pipe.h"

#include <utility>

namespace kestrune::platform {

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)),
      write_end_(std::exchange(other.write_end_, -1)),
      held_(std::exchange(other.held_, 0)),
      room_(std::exchange(other.room_, 0)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  if (this != &other) {
    // Goes before the exchanges, which would otherwise overwrite descriptors that are still open.
    Close();
    read_end_ = std::exchange(other.read_end_, -1);
    write_end_ = std::exchange(other.write_end_, -1);
    held_ = std::exchange(other.held_, 0);
    room_ = std::exchange(other.room_, 0);
  }
  return *this;
}

SplicePipe::~SplicePipe() { Close(); }

}  // namespace kestrune::platform
