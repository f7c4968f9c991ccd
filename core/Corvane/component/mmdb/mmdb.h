// The MaxMind databases in the home folder: countries and autonomous systems by address. A reader
// is immutable, and stays usable for whoever holds it after its file has been replaced.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/result.h"

struct MMDB_s;

namespace kestrune::mmdb {

struct ASN {
  std::string number;  // empty when the address is in none
  std::string organization;
};

class Reader {
 public:
  // Blocks.
  static Result<std::shared_ptr<const Reader>> Open(const std::string& path);
  ~Reader();

  // In lower case. Some databases give several, and not all are countries.
  std::vector<std::string> LookupCode(const IpAddr& ip) const;
  ASN LookupASN(const IpAddr& ip) const;

 private:
  explicit Reader(std::unique_ptr<MMDB_s> database);

  const std::unique_ptr<MMDB_s> database_;
};
using ReaderPtr = std::shared_ptr<const Reader>;

// Opened on first use, which waits. A file that is missing or bad is an error.
Result<ReaderPtr> IPInstance();
Result<ReaderPtr> ASNInstance();

// Has the next use open the file again.
void ReloadIP();
void ReloadASN();

}  // namespace kestrune::mmdb
