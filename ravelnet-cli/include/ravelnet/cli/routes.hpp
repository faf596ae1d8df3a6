#pragma once
// The `routes` subcommands: the routing state of a running daemon, read from its admin REST
// endpoints. Each makes one GET and prints a table, or with `json` the answer's body exactly as
// received. An error status (400 or more) fails the command and prints nothing.
#include <ostream>
#include <string>
#include <vector>

#include "ravelnet/api/admin.hpp"
#include "ravelnet/endpoint.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet::cli {

// GET /api/v1/admin/routes/selected
Result<void, Error> list_selected_routes(const SocketAddr& api_addr, bool json, std::ostream& out);
// GET /api/v1/admin/routes/fallback
Result<void, Error> list_fallback_routes(const SocketAddr& api_addr, bool json, std::ostream& out);
// GET /api/v1/admin/routes/queried
Result<void, Error> list_queried_subnets(const SocketAddr& api_addr, bool json, std::ostream& out);
// GET /api/v1/admin/routes/no_route
Result<void, Error> list_no_route_entries(const SocketAddr& api_addr, bool json, std::ostream& out);

// "Subnet", "Next Hop", "Metric", "Seq No".
std::string routes_table(const std::vector<api::Route>& routes);
// "Subnet" and "Query expiration"; "Subnet" and "Entry expiration".
std::string queried_table(const std::vector<api::QueriedSubnet>& subnets);
std::string no_route_table(const std::vector<api::NoRouteSubnet>& subnets);

}  // namespace ravelnet::cli
