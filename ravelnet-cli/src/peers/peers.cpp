#include "ravelnet/cli/peers.hpp"

#include <cstddef>
#include <string_view>

#include "client/request.hpp"
#include "ravelnet/cli/client.hpp"
#include "ravelnet/cli/output.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::cli {

namespace {

constexpr std::string_view kPeersPath = "/api/v1/admin/peers";
constexpr std::string_view kRetrieveFailed = "Failed to retrieve peers: ";

// The display words of the peer kinds and connection states, by the index of their wire word.
constexpr std::string_view kPeerTypeDisplay[] = {"Static", "LinkLocalDiscovery", "Inbound"};
constexpr std::string_view kConnectionStateDisplay[] = {"Alive", "Connecting", "Dead"};

template <std::size_t N>
std::string display_word(const std::string& wire, const std::string_view (&wire_names)[N],
                         const std::string_view (&display)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (wire == wire_names[i]) {
            return std::string(display[i]);
        }
    }
    return wire;
}

// The shared loop of add and remove: the first failure ends it.
template <class Send>
Result<void, Error> each_peer(const std::vector<std::string>& peers, std::string_view failure,
                              const Send& send) {
    for (const auto& peer : peers) {
        auto sent = send(peer);
        if (!sent) {
            return unexpected(detail::with_context(failure, std::move(sent.error())));
        }
    }
    return {};
}

Result<void, Error> expect_success(Result<api::HttpClientResponse, Error> response,
                                   const std::string& url) {
    if (!response) {
        return unexpected(std::move(response.error()));
    }
    if (detail::is_error_status(response->status)) {
        return unexpected(detail::status_error(response->status, url, response->body));
    }
    return {};
}

}  // namespace

std::string peers_table(const std::vector<api::PeerStatsWire>& peers) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(peers.size());
    for (const auto& p : peers) {
        rows.push_back({
            std::string(to_string(p.endpoint.proto())),
            p.endpoint.address().to_string(),
            display_word(p.type, api::kPeerTypeNames, kPeerTypeDisplay),
            display_word(p.connection_state, api::kConnectionStateNames, kConnectionStateDisplay),
            format_bytes(p.rx_bytes),
            format_bytes(p.tx_bytes),
            format_seconds(p.discovered),
            p.last_connected ? format_seconds(*p.last_connected) : "Never connected",
        });
    }
    return render_table({"Protocol", "Socket", "Type", "Connection", "Rx total", "Tx total",
                         "Discovered", "Last connection"},
                        rows);
}

Result<void, Error> list_peers(const SocketAddr& api_addr, bool json, std::ostream& out) {
    const auto url = api_base_url(api_addr) + std::string(kPeersPath);
    auto response = detail::api_request("GET", url, std::nullopt);
    if (!response) {
        return unexpected(detail::with_context(kRetrieveFailed, std::move(response.error())));
    }
    if (detail::is_error_status(response->status)) {
        return unexpected(detail::with_context(
            kRetrieveFailed, detail::status_error(response->status, url, response->body)));
    }
    log::debug("Listing connected peers");
    auto peers = api::from_json_text<std::vector<api::PeerStatsWire>>(response->body);
    if (!peers) {
        return fail("Failed to load response json: " + peers.error().to_string());
    }
    if (json) {
        std::string text;
        try {
            api::OrderedJson list = api::OrderedJson::array();
            for (const auto& p : *peers) {
                list.push_back(api::OrderedJson(p));
            }
            // Invalid UTF-8 cannot come out of the reader, but dump() would throw on it.
            text = list.dump(2, ' ', false, api::OrderedJson::error_handler_t::replace);
        } catch (const api::OrderedJson::exception& e) {
            return fail(e.what());
        }
        out << text << '\n';
    } else {
        out << peers_table(*peers);
    }
    out.flush();
    return {};
}

Result<void, Error> add_peers(const SocketAddr& api_addr, const std::vector<std::string>& peers) {
    const auto url = api_base_url(api_addr) + std::string(kPeersPath);
    return each_peer(peers, "Failed to add peer: ", [&](const std::string& peer) {
        const auto body = api::to_json_text(api::AddPeer{peer});
        return expect_success(detail::api_request("POST", url, body), url);
    });
}

Result<void, Error> remove_peers(const SocketAddr& api_addr,
                                 const std::vector<std::string>& peers) {
    const auto base = api_base_url(api_addr) + std::string(kPeersPath) + "/";
    return each_peer(peers, "Failed to delete peer: ", [&](const std::string& peer) {
        const auto url = base + percent_encode(peer);
        return expect_success(detail::api_request("DELETE", url, std::nullopt), url);
    });
}

}  // namespace ravelnet::cli
