// What the dispatcher does to a destination before it asks the rules, for streams and datagrams
// alike. The look-ups may wait.
#pragma once

#include "core/Corvane/constant/metadata.h"

namespace kestrune::tunnel {

// Unmaps the address, and takes a name that spells an address as that address. False, with a
// warning logged, when there is no destination at all.
bool FixDestination(Metadata& metadata);

// Finds the name behind an address that the engine's DNS handed out, and follows aliases of the
// hosts table. It fails only for a fake address whose name is forgotten.
Status PreHandle(Metadata& metadata);
// Whether PreHandle would fail.
Status CheckFakeMapping(const Metadata& metadata);

// The record to dial a stream with: without the name, if the hosts table gives its address.
MetadataPtr WithHostsAddress(MetadataPtr metadata);

}  // namespace kestrune::tunnel
