#pragma once
// The `peers` subcommands: list, add and remove the peers of a running daemon through its
// admin REST endpoints.
#include <ostream>
#include <string>
#include <vector>

#include "ravelnet/api/admin.hpp"
#include "ravelnet/endpoint.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet::cli {

// GET /api/v1/admin/peers; prints the peer table, or with `json` the list as JSON indented by
// two spaces. An error status (400 or more) or a body that is no peer list fails.
Result<void, Error> list_peers(const SocketAddr& api_addr, bool json, std::ostream& out);

// One POST /api/v1/admin/peers per endpoint text, in order, the text sent as typed. Stops at
// the first failure (a transport error or a status of 400 or more); earlier peers stay added.
Result<void, Error> add_peers(const SocketAddr& api_addr, const std::vector<std::string>& peers);

// One DELETE /api/v1/admin/peers/{endpoint} per endpoint text (percent-encoded), in order,
// with the same failure rule as `add_peers`.
Result<void, Error> remove_peers(const SocketAddr& api_addr, const std::vector<std::string>& peers);

// The table `list_peers` prints: "Protocol", "Socket", "Type", "Connection", "Rx total",
// "Tx total", "Discovered", "Last connection".
std::string peers_table(const std::vector<api::PeerStatsWire>& peers);

}  // namespace ravelnet::cli
