// Parses the input as an endpoint text and checks that a parsed endpoint survives being written
// out in the parse form and read again, and that every failure has one of the three texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ravelnet/endpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto e = ravelnet::Endpoint::parse(text);
    if (!e) {
        const std::string msg = e.error().to_string();
        if (msg != "missing leading protocol identifier" &&
            msg != "protocol for endpoint is not supported" &&
            msg != "failed to parse address: invalid socket address syntax") {
            std::abort();
        }
        return 0;
    }
    const std::string again =
        std::string(ravelnet::lower_name(e->proto())) + "://" + e->address().to_string();
    auto back = ravelnet::Endpoint::parse(again);
    if (!back || !(*back == *e) || back->to_string() != e->to_string()) {
        std::abort();
    }
    return 0;
}
