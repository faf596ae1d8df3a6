#pragma once
// What the REST subcommands share: the daemon's base URL, path escaping and the text tables.
#include <string>
#include <string_view>
#include <vector>

#include "ravelnet/endpoint.hpp"

namespace ravelnet::cli {

// "http://" and the socket address: http://127.0.0.1:8989, http://[::1]:8989.
std::string api_base_url(const SocketAddr& api_addr);

// Keeps the unreserved characters of RFC 3986 (ASCII letters, digits, "-", ".", "_", "~") and
// writes every other byte as "%" and two upper-case hexadecimal digits, so that the text stays
// one path segment or one query value: tcp://1.2.3.4:9651 becomes tcp%3A%2F%2F1.2.3.4%3A9651.
std::string percent_encode(std::string_view text);

// A grid of lines around the cells, the header row set off by "=":
//   +--------+-----+
//   | Subnet | Seq |
//   +========+=====+
//   | a      | 1   |
//   +--------+-----+
// Columns are as wide as their widest cell (counted in code points). Every row has as many
// cells as the header; each line ends with a line break.
std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

}  // namespace ravelnet::cli
