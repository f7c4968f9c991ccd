// The two records of the cache file and their MessagePack form, which later runs read back.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "core/Corvane/common/hash_type.h"

namespace kestrune::cachefile {

// What lets a download be skipped when nothing has changed.
struct EtagWithHash {
  HashType hash;
  std::string etag;
  std::chrono::system_clock::time_point time;
};

struct StorageData {
  std::string data;
  std::chrono::system_clock::time_point time;
};

std::string Pack(const EtagWithHash& record);
std::string Pack(const StorageData& record);
// The fields before a fault are filled all the same.
Status Unpack(std::string_view packed, EtagWithHash& record);
Status Unpack(std::string_view packed, StorageData& record);

}  // namespace kestrune::cachefile
