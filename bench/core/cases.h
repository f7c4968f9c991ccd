// What is measured. Each case starts the real programs that it needs and prints its figures.
#pragma once

#include "bench/core/report.h"

namespace kestrune::bench {

// The mixed port with DIRECT, beside no proxy at all and beside HAProxy.
void MeasureRelay(const Effort& effort);
// Only the new connections of the relay, four times as long.
void MeasureRelayConnections(const Effort& effort);
void MeasureFootprint(const Effort& effort);
void MeasureRules(const Effort& effort);
// Our clients and servers, beside other programs' pairs or beside our Trojan pair.
void MeasureProtocols(const Effort& effort);
// TrustTunnel and MASQUE, whose streams are HTTP CONNECTs, beside our Trojan pair.
void MeasureConnectTunnels(const Effort& effort);
// Our Hysteria 2 pair beside our Trojan pair, and its fixed rate through loss.
void MeasureHysteria(const Effort& effort);
// The V2Ray family's protocols and carriers, and the multiplexers.
void MeasureCarriers(const Effort& effort);
// The TLS disguises, beside our plain Shadowsocks pair.
void MeasureDisguises(const Effort& effort);
// Our QUIC transport beside another pair of programs.
void MeasureQuic(const Effort& effort);
// The user-space IP stack beside the kernel's routing.
void MeasureStack(const Effort& effort);
// Through the TUN adapter, in network namespaces of its own.
void MeasureTun(const Effort& effort);
// Our WireGuard client beside a pair of wireguard-go devices.
void MeasureWireGuard(const Effort& effort);
// Our OpenVPN client beside Debian's, to Debian's server.
void MeasureOpenVPN(const Effort& effort);

}  // namespace kestrune::bench
