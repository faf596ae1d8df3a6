// BLAKE3 against the b3sum tool: a table of values it printed, and a run of it at test time
// for larger inputs. The input of length n is the pattern byte i = i % 251.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ravelnet/crypto/blake3.hpp"
// The vector code is checked against the one-lane code directly.
#include "../../src/crypto/blake3_impl.hpp"

namespace ravelnet {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(i % 251);
    }
    return v;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

std::string xof_hex(std::span<const std::uint8_t> input, std::size_t len) {
    std::vector<std::uint8_t> out(len);
    blake3_xof(input, out);
    return hex(out);
}

struct Case {
    std::size_t len;
    const char* hash;
};

// Produced with b3sum 1.2.0:
//   python3 -c "import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range(N)))" > in
//   b3sum --no-names in
// The lengths sit on and around block (64) and chunk (1024) edges and on tree shapes with one,
// two, three and many chunks.
constexpr Case kHashes[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {9217, "d42c90aa30bee83ecb52ad31b685d566145649496764878873598cef582d4d8f"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {31745, "5c80ce0c3bbe9a6f432a1c6c2ccbde45923d23249386988a30f512d23919eb98"},
    {65536, "68d647e619a930e7b1082f74f334b0c65a315725569bdc123f0ee11881717bfe"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
    {1048577, "2f053cd7472cf0cd2f9adaf45c1180255b91b9a865404a63671a0ee5f792ed33"},
};

// Produced the same way with b3sum --no-names --length 131 in (three output blocks and a
// part of a fourth).
constexpr Case kXof131[] = {
    {0,
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd"
     "333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91"
     "f476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d"},
    {1025,
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52"
     "bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d"
     "16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a"},
    {31744,
     "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47860cc51f2b0c28a7b77304bd55"
     "fe73af663c02d3f52ea053ba43431ca5bab7bfea2f5e9d7121770d88f70ae9649ea713087d1914f7f312147e24"
     "7f87eb2d4ffef0ac978bf7b6579d57d533355aa20b8b77b13fd09748728a5cc327a8ec470f4013226f"},
};

TEST(Blake3, HashMatchesTable) {
    for (const Case& c : kHashes) {
        SCOPED_TRACE(c.len);
        const auto input = pattern(c.len);
        EXPECT_EQ(hex(blake3_hash(input)), c.hash);
        EXPECT_EQ(xof_hex(input, 32), c.hash);
    }
}

TEST(Blake3, XofMatchesTable) {
    for (const Case& c : kXof131) {
        SCOPED_TRACE(c.len);
        const auto input = pattern(c.len);
        const std::string want = c.hash;
        EXPECT_EQ(xof_hex(input, 131), want);
        // Shorter output is a prefix of longer output.
        for (std::size_t len : {0, 1, 16, 63, 64, 65, 130}) {
            SCOPED_TRACE(len);
            EXPECT_EQ(xof_hex(input, len), want.substr(0, 2 * len));
        }
    }
}

// However the input is cut into update() calls, the hash is the same.
TEST(Blake3, PiecewiseUpdatesGiveTheSameHash) {
    const std::size_t pieces[] = {1,    7,    63,   64,   65,   1000, 1023,
                                  1024, 1025, 8191, 8192, 8193, 20000};
    for (const Case& c : kHashes) {
        if (c.len > 102400) {
            continue;
        }
        const auto input = pattern(c.len);
        for (std::size_t piece : pieces) {
            SCOPED_TRACE(fmt::format("len {} piece {}", c.len, piece));
            Blake3Hasher h;
            for (std::size_t off = 0; off < input.size(); off += piece) {
                h.update(std::span(input).subspan(off, std::min(piece, input.size() - off)));
            }
            EXPECT_EQ(hex(h.finalize()), c.hash);
        }
    }
}

// Finalizing reads the state without changing it: input may follow, and reset starts over.
TEST(Blake3, FinalizeKeepsStateAndResetStartsOver) {
    const auto input = pattern(9217);
    Blake3Hasher h;
    h.update(std::span(input).first(1024));
    EXPECT_EQ(hex(h.finalize()), kHashes[6].hash);  // 1024
    EXPECT_EQ(hex(h.finalize()), kHashes[6].hash);
    h.update(std::span(input).subspan(1024));
    EXPECT_EQ(hex(h.finalize()), kHashes[12].hash);  // 9217
    h.reset();
    EXPECT_EQ(hex(h.finalize()), kHashes[0].hash);  // empty
    h.update(input.data(), 65);
    EXPECT_EQ(hex(h.finalize()), kHashes[4].hash);  // 65
}

std::string run_b3sum(const std::filesystem::path& file, std::size_t out_len) {
    const std::string cmd =
        fmt::format("b3sum --no-names --length {} '{}'", out_len, file.string());
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return {};
    }
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    if (::pclose(p) != 0) {
        return {};
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// Larger inputs than the table holds, up to the 10 MiB a message may have, with long outputs.
TEST(Blake3, MatchesB3sumOnLargeInputs) {
    if (std::system("b3sum --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "b3sum is not installed";
    }
    const std::filesystem::path file =
        std::filesystem::path(testing::TempDir()) / fmt::format("blake3_{}.bin", ::getpid());
    const std::size_t lens[] = {8 * 1024 * 3 + 5, 123457, 1 << 20, 10 * 1024 * 1024,
                                10 * 1024 * 1024 + 1023};
    for (std::size_t len : lens) {
        SCOPED_TRACE(len);
        const auto input = pattern(len);
        {
            std::ofstream f(file, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(input.data()),
                    static_cast<std::streamsize>(input.size()));
        }
        for (std::size_t out_len : {32, 1000}) {
            SCOPED_TRACE(out_len);
            const std::string want = run_b3sum(file, out_len);
            ASSERT_EQ(want.size(), 2 * out_len);
            EXPECT_EQ(xof_hex(input, out_len), want);
        }
    }
    std::filesystem::remove(file);
}

#if RAVELNET_BLAKE3_AVX2
// The eight-lane code agrees with the one-lane code for every group size, for chunks and
// parents, and for chunk counters that carry into their high word (inputs of terabytes, which
// the tests above cannot reach).
TEST(Blake3, VectorCodeMatchesOneLaneCode) {
    if (!__builtin_cpu_supports("avx2")) {
        GTEST_SKIP() << "no AVX2 on this CPU";
    }
    namespace b3 = detail::blake3;
    const auto data = pattern(20 * Blake3Hasher::kChunkLen);
    struct Kind {
        const char* name;
        std::size_t blocks;
        bool increment;
        std::uint32_t flags, start, end;
    };
    const Kind kinds[] = {
        {"chunks", 16, true, 0, b3::kChunkStart, b3::kChunkEnd},
        {"parents", 1, false, b3::kParent, 0, 0},
    };
    for (const Kind& k : kinds) {
        for (std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{5},
                                      (std::uint64_t{1} << 32) - 3, std::uint64_t{0x1234} << 32}) {
            for (std::size_t count = 1; count <= 19; ++count) {
                SCOPED_TRACE(fmt::format("{} counter {:#x} count {}", k.name, counter, count));
                std::vector<const std::uint8_t*> inputs;
                for (std::size_t i = 0; i < count; ++i) {
                    // Overlapping, shifted inputs so that every lane sees different bytes.
                    inputs.push_back(data.data() + i * 997);
                }
                std::vector<b3::Words> want(count);
                std::vector<b3::Words> got(count);
                b3::hash_many_portable(inputs.data(), count, k.blocks, counter, k.increment,
                                       k.flags, k.start, k.end, want.data());
                b3::hash_many_avx2(inputs.data(), count, k.blocks, counter, k.increment, k.flags,
                                   k.start, k.end, got.data());
                EXPECT_EQ(got, want);
            }
        }
    }
}
#endif

}  // namespace
}  // namespace ravelnet
