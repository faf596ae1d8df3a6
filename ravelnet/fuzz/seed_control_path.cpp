// Writes the seed corpus of fuzz_control_path: every TLV type and every address encoding, with
// lengths that are right, short, long and wrong, as frames of the hostile neighbour. Most
// seeds end with a valid hello, so that what follows a bad TLV is decoded too.
//
//   seed_control_path ravelnet/fuzz/corpus/control_path
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "control_path.hpp"
#include "ravelnet/packet/frame_codec.hpp"

namespace {

using namespace ravelnet;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

void append(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}

// One control frame; `tlv_length` is written as given (it is not checked on decode).
Bytes control(std::uint8_t type, const Bytes& body, int tlv_length = -1) {
    Bytes b{1, 1, 0, 0, 0x2A, 3};
    put16(b, static_cast<std::uint16_t>(body.size() + 2));
    b.push_back(type);
    b.push_back(static_cast<std::uint8_t>(tlv_length < 0 ? body.size() : tlv_length));
    append(b, body);
    return b;
}

Bytes hello() {
    return control(4, {0x80, 0, 0, 5, 0x07, 0xD0});
}

Bytes router_id(const fuzz::FixedIdentity& who) {
    auto id = who.router_id.as_bytes();
    return Bytes(id.begin(), id.end());
}

Bytes address_bytes(const boost::asio::ip::address_v6& a, std::size_t n) {
    auto b = a.to_bytes();
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes update(std::uint8_t ae, std::uint8_t plen, const Bytes& prefix, const Bytes& rid,
             std::uint16_t metric = 10, std::uint16_t seqno = 7) {
    Bytes body{ae, 0, plen, 0};
    put16(body, 30000);
    put16(body, seqno);
    put16(body, metric);
    append(body, prefix);
    append(body, rid);
    return control(8, body);
}

Bytes route_request(std::uint8_t ae, std::uint8_t plen, const Bytes& prefix,
                    std::uint8_t forwards = 0) {
    Bytes body{forwards, ae, plen};
    append(body, prefix);
    return control(9, body);
}

Bytes seqno_request(std::uint8_t ae, std::uint8_t plen, const Bytes& prefix, const Bytes& rid,
                    std::uint16_t seqno = 1, std::uint8_t hops = 64) {
    Bytes body{ae, plen};
    put16(body, seqno);
    body.push_back(hops);
    body.push_back(0);
    append(body, rid);
    append(body, prefix);
    return control(10, body);
}

Bytes ihu(std::uint8_t ae, const Bytes& address) {
    Bytes body{ae, 0};
    put16(body, 100);
    put16(body, 6000);
    append(body, address);
    return control(5, body);
}

Bytes data(const boost::asio::ip::address_v6& src, const boost::asio::ip::address_v6& dst,
           std::uint8_t hop_limit, std::size_t size) {
    Bytes b;
    encode_frame(DataPacket{Bytes(size, 0x5A), src, dst, hop_limit}, b);
    return b;
}

// An update for the /64 of `key`, from a router id that holds it.
Bytes update_of_key(const PublicKey& key, std::uint16_t metric = 0) {
    auto rid = RouterId(key).as_bytes();
    return update(2, 64, address_bytes(key.address(), 8), Bytes(rid.begin(), rid.end()), metric);
}

// Updates for the /64s of `n` distinct keys, each one the filters accept.
Bytes route_flood(std::size_t n, std::uint16_t metric = 0) {
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) {
        append(b, update_of_key(fuzz::FixedIdentity(static_cast<std::uint8_t>(0x40 + i)).public_key,
                                metric));
    }
    return b;
}

// `count` data frames of random bytes (sealed by no key), each to a fresh /64 when `dst` is
// none.
Bytes garbage_data(const boost::asio::ip::address_v6& src,
                   std::optional<boost::asio::ip::address_v6> dst, std::uint8_t hop_limit,
                   std::size_t size, int count) {
    std::mt19937 rng(7);
    Bytes b;
    for (int i = 0; i < count; ++i) {
        Bytes payload(size);
        for (auto& x : payload) {
            x = static_cast<std::uint8_t>(rng());
        }
        auto to = dst;
        if (!to) {
            boost::asio::ip::address_v6::bytes_type raw{};
            for (auto& x : raw) {
                x = static_cast<std::uint8_t>(rng());
            }
            raw[0] = static_cast<std::uint8_t>(0x04 | (raw[0] & 1));
            to = boost::asio::ip::address_v6(raw);
        }
        encode_frame(DataPacket{std::move(payload), src, *to, hop_limit}, b);
    }
    return b;
}

PublicKey key_of(std::string_view hex) {
    return PublicKey::parse(hex).value();
}

Bytes cut(Bytes b, std::size_t drop) {
    b.resize(b.size() - drop);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::filesystem::path dir(argv[1]);
    std::filesystem::create_directories(dir);
    const auto& self = fuzz::router_identity();
    const auto& hostile = fuzz::hostile_identity();
    const Bytes h_rid = router_id(hostile);
    const Bytes self_rid = router_id(self);
    const Bytes v4{10, 0, 0};
    const Bytes h64 = address_bytes(hostile.subnet.network().to_v6(), 8);
    const Bytes self64 = address_bytes(self.subnet.network().to_v6(), 8);
    const Bytes ll8{1, 2, 3, 4, 5, 6, 7, 8};
    auto unknown_dst = boost::asio::ip::make_address_v6("4ff:1:2:3::9");

    struct Seed {
        const char* name;
        Bytes frames;
    };
    std::vector<Seed> seeds = {
        // Hello
        {"hello", hello()},
        {"hello_short", control(4, {0x80, 0, 0})},
        {"hello_long", control(4, Bytes(40, 0xEE))},
        {"hello_wrong_tlv_length", control(4, {0, 0, 0, 1, 0, 10}, 200)},
        // IHU, every address encoding
        {"ihu_ae0", ihu(0, {})},
        {"ihu_ae1", ihu(1, {192, 168, 1, 1})},
        {"ihu_ae1_short", ihu(1, {192, 168})},
        {"ihu_ae2", ihu(2, address_bytes(hostile.address, 16))},
        {"ihu_ae2_short", ihu(2, address_bytes(hostile.address, 9))},
        {"ihu_ae3", ihu(3, ll8)},
        {"ihu_ae3_short", ihu(3, {1, 2, 3})},
        {"ihu_ae4", ihu(4, ll8)},
        {"ihu_long", ihu(2, Bytes(60, 0xAB))},
        // Update, every address encoding and prefix rule
        {"update_ae0", update(0, 0, {}, h_rid)},
        {"update_ae0_prefix8", update(0, 8, {}, h_rid)},
        {"update_v4_24", update(1, 24, v4, h_rid)},
        {"update_v4_32", update(1, 32, {10, 0, 0, 1}, h_rid)},
        {"update_v4_0", update(1, 0, {}, h_rid)},
        {"update_v4_33", update(1, 33, {10, 0, 0, 1, 1}, h_rid)},
        {"update_v4_retraction", update(1, 24, v4, h_rid, 0xFFFF)},
        {"update_v4_metric0", update(1, 24, v4, h_rid, 0)},
        {"update_v6_64", update(2, 64, h64, h_rid)},
        {"update_v6_128", update(2, 128, address_bytes(hostile.address, 16), h_rid)},
        {"update_v6_129", update(2, 129, Bytes(17, 0x04), h_rid)},
        {"update_v6_7", update(2, 7, {0x04}, h_rid)},
        {"update_v6_0", update(2, 0, {}, h_rid)},
        {"update_v6_retraction", update(2, 64, h64, h_rid, 0xFFFF)},
        {"update_v6_own_subnet", update(2, 64, self64, self_rid, 0, 200)},
        {"update_v6_other_key", update(2, 64, h64, self_rid)},
        {"update_ae3_64", update(3, 64, ll8, h_rid)},
        {"update_ae3_63", update(3, 63, ll8, h_rid)},
        {"update_ae5", update(5, 64, h64, h_rid)},
        {"update_short_router_id", cut(update(2, 64, h64, h_rid), 20)},
        {"update_short_prefix", cut(update(2, 64, h64, {}), 5)},
        {"update_long", [&] {
             auto b = update(2, 64, h64, h_rid);
             append(b, Bytes(30, 0x77));
             // The control packet's body length covers the extra bytes.
             b[6] = 0;
             b[7] = static_cast<std::uint8_t>(b.size() - 8);
             return b;
         }()},
        // Keys of low order: updates the filters accept but that no node can have sent
        {"update_low_order_zero",
         update_of_key(key_of("0000000000000000000000000000000000000000000000000000000000000000"))},
        {"update_low_order_eight",
         update_of_key(key_of("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"))},
        {"update_low_order_top_bit",
         update_of_key(key_of("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"))},
        // Many valid routes: past the harness's limit for one link, and filling its table
        {"route_flood_40", route_flood(40)},
        {"route_flood_then_retract", [] {
             auto b = route_flood(24, 10);
             append(b, route_flood(24, 0xFFFF));
             return b;
         }()},
        // Route requests
        {"route_request_wildcard", route_request(0, 0, {})},
        {"route_request_wildcard_prefix", route_request(0, 99, {1, 2, 3})},
        {"route_request_v4", route_request(1, 24, v4)},
        {"route_request_v4_33", route_request(1, 33, {1, 2, 3, 4, 5})},
        {"route_request_own", route_request(2, 64, self64)},
        {"route_request_unknown", route_request(2, 64, address_bytes(unknown_dst, 8), 3)},
        {"route_request_forwarded_far", route_request(2, 64, address_bytes(unknown_dst, 8), 255)},
        {"route_request_v6_129", route_request(2, 129, Bytes(17, 4))},
        {"route_request_ae3", route_request(3, 64, ll8)},
        {"route_request_ae7", route_request(7, 64, ll8)},
        {"route_request_short", cut(route_request(2, 64, self64), 4)},
        // Seqno requests
        {"seqno_request_ae0", seqno_request(0, 0, {}, h_rid)},
        {"seqno_request_ae0_prefix", seqno_request(0, 16, {}, h_rid)},
        {"seqno_request_v4", seqno_request(1, 24, v4, h_rid)},
        {"seqno_request_v4_own_id", seqno_request(1, 24, v4, self_rid, 9)},
        {"seqno_request_own_bump", seqno_request(2, 64, self64, self_rid, 9)},
        {"seqno_request_own_old", seqno_request(2, 64, self64, self_rid, 0)},
        {"seqno_request_hop0", seqno_request(2, 64, h64, h_rid, 1, 0)},
        {"seqno_request_hop1", seqno_request(2, 64, h64, h_rid, 1, 1)},
        {"seqno_request_hop255", seqno_request(2, 64, h64, h_rid, 1, 255)},
        {"seqno_request_v6_129", seqno_request(2, 129, Bytes(17, 4), h_rid)},
        {"seqno_request_ae3", seqno_request(3, 64, ll8, h_rid)},
        {"seqno_request_ae9", seqno_request(9, 64, ll8, h_rid)},
        {"seqno_request_short", cut(seqno_request(2, 64, h64, h_rid), 30)},
        // Packets that are no TLV at all
        {"unknown_type", control(11, {1, 2, 3})},
        {"empty_body", [] {
             Bytes b{1, 1, 0, 0, 0x2A, 3, 0, 0};
             return b;
         }()},
        {"bad_magic", [] {
             auto b = control(4, {0, 0, 0, 1, 0, 10});
             b[4] = 0x2B;
             return b;
         }()},
        {"bad_version", [] {
             auto b = control(4, {0, 0, 0, 1, 0, 10});
             b[5] = 2;
             return b;
         }()},
        {"bad_frame_version", [] {
             auto b = control(4, {0, 0, 0, 1, 0, 10});
             b[0] = 9;
             return b;
         }()},
        // Data packets
        {"data_local", data(hostile.address, self.address, 64, 100)},
        {"data_local_hop1", data(hostile.address, self.address, 1, 100)},
        {"data_unknown", data(hostile.address, unknown_dst, 64, 1400)},
        {"data_unknown_hop0", data(unknown_dst, unknown_dst, 0, 1300)},
        {"data_empty", data(hostile.address, self.address, 64, 0)},
        // Data floods: garbage sealed packets for the router's own address from a source it
        // does not know, packets for many subnets that nobody owns, packets with hop limit 1,
        // and packets for the hostile neighbour's own subnet once it has a route there (which
        // go back to its link, whose queue has a bound).
        {"data_garbage_sealed_local", garbage_data(unknown_dst, self.address, 64, 1200, 32)},
        {"data_unknown_subnets", garbage_data(hostile.address, std::nullopt, 64, 200, 64)},
        {"data_hop1_unknown_source", garbage_data(unknown_dst, unknown_dst, 1, 300, 32)},
        {"data_hop1_largest", garbage_data(hostile.address, unknown_dst, 1, 0xFFFF, 2)},
        {"data_to_hostile_route", [&] {
             auto b = update(2, 64, h64, h_rid);
             append(b, garbage_data(self.address, hostile.address, 64, 1200, 200));
             return b;
         }()},
    };
    // Each bad TLV once more with a valid hello behind it, and all of them in one stream.
    Bytes all;
    std::size_t count = seeds.size();
    for (std::size_t i = 0; i < count; ++i) {
        append(all, seeds[i].frames);
        Bytes then = seeds[i].frames;
        append(then, hello());
        seeds.push_back({nullptr, std::move(then)});
    }
    append(all, update(2, 64, h64, h_rid));
    seeds.push_back({"everything", all});
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        std::string name =
            seeds[i].name ? seeds[i].name : std::string(seeds[i - count].name) + "_then_hello";
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(seeds[i].frames.data()),
                  static_cast<std::streamsize>(seeds[i].frames.size()));
    }
    std::printf("wrote %zu seeds\n", seeds.size());
    return 0;
}
