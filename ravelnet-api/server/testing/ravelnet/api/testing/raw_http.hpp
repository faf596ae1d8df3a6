#pragma once
// Bytes to a loopback server exactly as written, for the tests of malformed requests.
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace ravelnet::api::testing {

// Sends `request` to 127.0.0.1:`port` as it is and reads until the server closes the connection.
inline std::string raw_exchange(unsigned short port, const std::string& request) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(request));
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
}

}  // namespace ravelnet::api::testing
