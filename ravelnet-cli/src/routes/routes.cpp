#include "ravelnet/cli/routes.hpp"

#include <string_view>

#include "client/request.hpp"
#include "ravelnet/cli/client.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::cli {

namespace {

struct Listing {
    std::string_view path;
    std::string_view debug_message;
    std::string_view failure_message;
};

constexpr Listing kSelected{"/api/v1/admin/routes/selected", "Listing selected routes",
                            "Failed to retrieve selected routes"};
constexpr Listing kFallback{"/api/v1/admin/routes/fallback", "Listing fallback routes",
                            "Failed to retrieve fallback routes"};
constexpr Listing kQueried{"/api/v1/admin/routes/queried", "Listing queried routes",
                           "Failed to retrieve queried subnets"};
// The path has an underscore where the subcommand has a hyphen.
constexpr Listing kNoRoute{"/api/v1/admin/routes/no_route", "Listing no route entries",
                           "Failed to retrieve subnets with no route entries"};

// One GET; the body as text with `json`, else decoded as a list of T and drawn by `table`.
// An error status fails the command either way: with `json` an error page would otherwise
// pass for the listing and end with success.
template <class T, class Table>
Result<void, Error> list(const SocketAddr& api_addr, const Listing& listing, bool json,
                         std::ostream& out, const Table& table) {
    const auto url = api_base_url(api_addr) + std::string(listing.path);
    const auto context = std::string(listing.failure_message) + ": ";
    auto response = detail::api_request("GET", url, std::nullopt);
    if (!response) {
        return unexpected(detail::with_context(context, std::move(response.error())));
    }
    if (detail::is_error_status(response->status)) {
        return unexpected(detail::with_context(
            context, detail::status_error(response->status, url, response->body)));
    }
    log::debug("{}", listing.debug_message);
    if (json) {
        out << response->body << '\n';
        out.flush();
        return {};
    }
    auto records = api::from_json_text<std::vector<T>>(response->body);
    if (!records) {
        return fail(records.error().to_string());
    }
    out << table(*records);
    out.flush();
    return {};
}

template <class T>
std::string expiring_table(const std::vector<T>& subnets, const char* expiration_header) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(subnets.size());
    for (const auto& s : subnets) {
        rows.push_back({s.subnet, s.expiration});
    }
    return render_table({"Subnet", expiration_header}, rows);
}

}  // namespace

std::string routes_table(const std::vector<api::Route>& routes) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(routes.size());
    for (const auto& r : routes) {
        rows.push_back({r.subnet, r.next_hop, r.metric.to_string(), std::to_string(r.seqno)});
    }
    return render_table({"Subnet", "Next Hop", "Metric", "Seq No"}, rows);
}

std::string queried_table(const std::vector<api::QueriedSubnet>& subnets) {
    return expiring_table(subnets, "Query expiration");
}

std::string no_route_table(const std::vector<api::NoRouteSubnet>& subnets) {
    return expiring_table(subnets, "Entry expiration");
}

Result<void, Error> list_selected_routes(const SocketAddr& api_addr, bool json, std::ostream& out) {
    return list<api::Route>(api_addr, kSelected, json, out, routes_table);
}

Result<void, Error> list_fallback_routes(const SocketAddr& api_addr, bool json, std::ostream& out) {
    return list<api::Route>(api_addr, kFallback, json, out, routes_table);
}

Result<void, Error> list_queried_subnets(const SocketAddr& api_addr, bool json, std::ostream& out) {
    return list<api::QueriedSubnet>(api_addr, kQueried, json, out, queried_table);
}

Result<void, Error> list_no_route_entries(const SocketAddr& api_addr, bool json,
                                          std::ostream& out) {
    return list<api::NoRouteSubnet>(api_addr, kNoRoute, json, out, no_route_table);
}

}  // namespace ravelnet::cli
