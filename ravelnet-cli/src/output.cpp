#include <array>

#include <fmt/format.h>

#include "ravelnet/api/base64.hpp"
#include "ravelnet/cli/output.hpp"
#include "ravelnet/text.hpp"

namespace ravelnet::cli {

namespace {

bool is_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = s[i];
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
    static constexpr std::array<const char*, 7> kUnits = {"B",   "KiB", "MiB", "GiB",
                                                          "TiB", "PiB", "EiB"};
    std::size_t unit = 0;
    // The unit is chosen on the count, before rounding: 1048575 is 1024.00 KiB.
    while (unit + 1 < kUnits.size() && bytes >= (std::uint64_t{1} << (10 * (unit + 1)))) {
        ++unit;
    }
    const double value =
        static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << (10 * unit));
    return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

std::string format_seconds(std::uint64_t seconds) {
    const auto days = seconds / 86400;
    const auto hours = (seconds / 3600) % 24;
    const auto minutes = (seconds / 60) % 60;
    const auto rest = seconds % 60;
    if (days > 0) {
        return fmt::format("{}d {}h {}m {}s", days, hours, minutes, rest);
    }
    if (hours > 0) {
        return fmt::format("{}h {}m {}s", hours, minutes, rest);
    }
    if (minutes > 0) {
        return fmt::format("{}m {}s", minutes, rest);
    }
    return fmt::format("{}s", rest);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    return api::base64::encode(bytes);
}

Payload Payload::from_bytes(std::vector<std::uint8_t> bytes) {
    if (is_utf8(bytes)) {
        return Payload{std::string(bytes.begin(), bytes.end())};
    }
    return Payload{std::move(bytes)};
}

nlohmann::ordered_json serialize_payload(const std::optional<Payload>& payload) {
    if (!payload) {
        return nullptr;
    }
    if (const auto* text = std::get_if<std::string>(&payload->value)) {
        return *text;
    }
    return encode_base64(std::get<std::vector<std::uint8_t>>(payload->value));
}

nlohmann::ordered_json CliMessage::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["srcIp"] = src_ip;
    j["srcPk"] = src_pk;
    j["dstIp"] = dst_ip;
    j["dstPk"] = dst_pk;
    if (topic) {
        j["topic"] = serialize_payload(topic);
    }
    if (payload) {
        j["payload"] = serialize_payload(payload);
    }
    return j;
}

Result<void, Error> CliMessage::write(std::ostream& out) const {
    out << to_json().dump();
    out.flush();
    if (!out) {
        return fail("failed to write message to standard output");
    }
    return {};
}

Result<PublicKey, Error> public_key_from_text(std::string_view text) {
    constexpr std::size_t digits = PublicKey::kSize * 2;
    if (text.size() % 2 != 0 || text.size() < digits) {
        return fail(fmt::format("public key needs {} hex digits ({} bytes), found {}", digits,
                                PublicKey::kSize, text.size()));
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (hex_digit_value(text[i]) < 0) {
            return fail(fmt::format("public key: invalid character {} at position {}",
                                    c >= 0x20 && c < 0x7f ? fmt::format("'{}'", text[i])
                                                          : fmt::format("'\\x{:02x}'", c),
                                    i));
        }
    }
    PublicKey::Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) * 16 +
                                             hex_digit_value(text[2 * i + 1]));
    }
    return PublicKey(bytes);
}

Result<void, Error> inspect(const PublicKey& key, bool json, std::ostream& out) {
    const auto address = key.address().to_string();
    std::string text;
    if (json) {
        try {
            nlohmann::ordered_json j;
            j["publicKey"] = key.to_string();
            j["address"] = address;
            text = j.dump(2) + "\n";
        } catch (const nlohmann::json::exception& e) {
            return fail(e.what());
        }
    } else {
        text = fmt::format("Public key: {}\nAddress: {}\n", key.to_string(), address);
    }
    out << text;
    out.flush();
    if (!out) {
        return fail("failed to write to standard output");
    }
    return {};
}

}  // namespace ravelnet::cli
