#include "ravelnet/cli/message.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "client/request.hpp"
#include "ravelnet/api/base64.hpp"
#include "ravelnet/cli/client.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/subnet.hpp"
#include "ravelnet/text.hpp"

namespace ravelnet::cli {

namespace {

constexpr std::string_view kMessagesPath = "/api/v1/messages";
constexpr std::string_view kOverlaySubnet = "400::/7";

// Closes the descriptor on every path out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

Result<std::vector<std::uint8_t>, Error> read_file(const std::filesystem::path& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        return fail(detail::os_error_text(errno));
    }
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[16384];
    for (;;) {
        const auto n = ::read(file.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(detail::os_error_text(errno));
        }
        if (n == 0) {
            return out;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

void write_payload(std::ostream& out, const Payload& payload) {
    if (const auto* text = std::get_if<std::string>(&payload.value)) {
        out << *text;
    } else {
        const auto& bytes = std::get<std::vector<std::uint8_t>>(payload.value);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
}

Result<boost::asio::ip::address, Error> parse_ip(std::string_view text) {
    // make_address would take "%scope" (and look interface names up); an address has none.
    if (text.find('%') == std::string_view::npos) {
        boost::system::error_code ec;
        auto ip = boost::asio::ip::make_address(std::string(text), ec);
        if (!ec) {
            return ip;
        }
    }
    return fail("invalid IP address syntax");
}

}  // namespace

Result<api::MessageDestination, Error> parse_destination(std::string_view text) {
    // A key is exactly 64 characters; such a text is never tried as an address.
    if (text.size() == PublicKey::kSize * 2) {
        auto key = PublicKey::parse(text);
        if (!key) {
            log::error("{} is not a valid hex encoded public key", text);
            return fail("Invalid hex encoded public key");
        }
        return api::MessageDestination::by_key(*key);
    }
    auto ip = parse_ip(text);
    if (!ip) {
        log::error("{} is not a valid IPv6 address: {}", text, ip.error().message);
        return fail("Invalid IPv6 address");
    }
    const auto overlay = Subnet::parse(kOverlaySubnet);
    RAVELNET_EXPECT(overlay.has_value(), "the overlay subnet text is valid; qed");
    if (!overlay->contains_ip(*ip)) {
        log::error("{} is not a part of {}", text, overlay->to_string());
        return fail("IPv6 address is not part of the ravelnet subnet");
    }
    return api::MessageDestination::by_ip(*ip);
}

CliMessage to_cli_message(api::MessageReceiveInfo info) {
    CliMessage m;
    m.id = info.id.as_hex();
    m.src_ip = format_ip(info.src_ip);
    m.src_pk = info.src_pk.to_string();
    m.dst_ip = format_ip(info.dst_ip);
    m.dst_pk = info.dst_pk.to_string();
    if (info.topic) {
        m.topic = Payload::from_bytes(std::move(*info.topic));
    }
    m.payload = Payload::from_bytes(std::move(info.payload));
    return m;
}

Result<void, Error> send_msg(const SocketAddr& api_addr, const SendMessageArgs& args,
                             std::ostream& out) {
    if (args.reply_to && args.wait) {
        log::error("Can't wait on a reply for a reply, either use --reply-to or --wait");
        return fail("Only one of --reply-to or --wait is allowed");
    }
    auto dst = parse_destination(args.destination);
    if (!dst) {
        return unexpected(std::move(dst.error()));
    }

    std::vector<std::uint8_t> payload;
    if (args.msg_path) {
        auto content = read_file(*args.msg_path);
        if (!content) {
            return unexpected(detail::with_context(
                "Could not read file at " + debug_quoted(args.msg_path->native()) + ": ",
                std::move(content.error())));
        }
        payload = std::move(*content);
    } else if (args.message) {
        payload = bytes_of(*args.message);
    } else {
        return fail("Message is a required argument if `--msg-path` is not provided");
    }

    api::MessageSendInfo info;
    info.dst = std::move(*dst);
    if (args.topic) {
        // No length check here: the daemon refuses a topic that is too long.
        info.topic = bytes_of(*args.topic);
    }
    info.payload = std::move(payload);

    auto url = api_base_url(api_addr) + std::string(kMessagesPath);
    if (args.reply_to) {
        // The id is one path segment: escaping keeps a 16-digit id as it is and stops any
        // other text from reaching another path.
        url += "/reply/" + percent_encode(*args.reply_to);
    } else if (args.wait) {
        url += "?reply_timeout=" + std::to_string(args.timeout.value_or(kDefaultWaitSeconds));
    }

    // A send that waits for its reply is held by the daemon for the time asked.
    const auto limits = args.wait && !args.reply_to
                            ? detail::waiting_limits(args.timeout.value_or(kDefaultWaitSeconds))
                            : detail::RequestLimits{};
    auto response = detail::api_request("POST", url, api::to_json_text(info), limits);
    if (!response) {
        return unexpected(
            detail::with_context("Failed to send request: ", std::move(response.error())));
    }
    if (response->status == 204) {
        return {};
    }
    if (response->status == 408) {
        // The message went out but no reply came in time. Its id is still printed, so that
        // its status or a late reply can be asked for, and the command fails.
        auto error = detail::with_context("No reply received in time: ",
                                          detail::status_error(response->status, url));
        if (auto id = api::from_json_text<api::MessageIdReply>(response->body)) {
            out << api::to_json_text(*id) << '\n';
            out.flush();
        }
        return unexpected(std::move(error));
    }
    if (detail::is_error_status(response->status)) {
        return unexpected(
            detail::with_context("Failed to send request: ",
                                 detail::status_error(response->status, url, response->body)));
    }
    auto answer = api::from_json_text<api::PushMessageResponse>(response->body);
    if (!answer) {
        return fail("Failed to load response body " + answer.error().to_string());
    }
    // Output errors are not the command's failure: the message is already on its way.
    if (const auto* id = std::get_if<api::MessageIdReply>(&*answer)) {
        out << api::to_json_text(*id) << '\n';
    } else {
        (void)to_cli_message(std::get<api::MessageReceiveInfo>(std::move(*answer))).write(out);
        out << '\n';
    }
    out.flush();
    return {};
}

namespace {

// Where a received payload goes, opened before anything is taken: a path that cannot be
// written fails before the message leaves the inbox. A file this run created is removed again
// when no message came.
class PayloadFile {
  public:
    static Result<PayloadFile, Error> open(const std::filesystem::path& path) {
        PayloadFile f;
        f.path_ = path;
        // Created with the usual mode (the umask applies).
        f.fd_.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        f.created_ = f.fd_.fd >= 0;
        if (!f.created_ && errno == EEXIST) {
            f.fd_.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        }
        if (f.fd_.fd < 0) {
            return fail(detail::os_error_text(errno));
        }
        return f;
    }
    PayloadFile() = default;
    PayloadFile(PayloadFile&& other) noexcept
        : path_(std::move(other.path_)),
          fd_{std::exchange(other.fd_.fd, -1)},
          created_(std::exchange(other.created_, false)) {}
    PayloadFile& operator=(PayloadFile&&) = delete;
    ~PayloadFile() {
        if (created_ && !written_) {
            ::unlink(path_.c_str());
        }
    }

    // Replaces what the file held (a device or pipe is only written to).
    Result<void, Error> write(std::span<const std::uint8_t> bytes) {
        struct stat st {};
        if (::fstat(fd_.fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd_.fd, 0) != 0) {
            return fail(detail::os_error_text(errno));
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::write(fd_.fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(detail::os_error_text(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        const int fd = std::exchange(fd_.fd, -1);
        if (::close(fd) != 0) {
            return fail(detail::os_error_text(errno));
        }
        written_ = true;
        return {};
    }

  private:
    std::filesystem::path path_;
    Fd fd_;
    bool created_ = false;
    bool written_ = false;
};

// Standard output whose reader went away (a closed pipe) fails before anything is taken; a
// full device shows only when written to, which also comes before the take.
Result<void, Error> check_stdout(const std::ostream& out) {
    if (&out != &std::cout) {
        return {};
    }
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return fail("failed to write the message to standard output: it is closed");
    }
    return {};
}

}  // namespace

Result<void, Error> recv_msg(const SocketAddr& api_addr, const ReceiveMessageArgs& args,
                             std::ostream& out) {
    // The message is looked at, written out, and only then taken by its id: output that fails
    // leaves it in the inbox for the next reader.
    const auto base = api_base_url(api_addr) + std::string(kMessagesPath);
    auto url =
        base + "?peek=true&timeout=" + std::to_string(args.timeout.value_or(kDefaultWaitSeconds));
    if (args.topic) {
        if (args.topic->size() > kMaxTopicLength) {
            log::error("{} is longer than the maximum allowed topic length of {}", *args.topic,
                       kMaxTopicLength);
            return fail("Topic too long");
        }
        // The daemon reads the query as form data, where a bare "+" is a space: the base64
        // text is escaped so that it arrives as it was encoded.
        url += "&topic=" + percent_encode(api::base64::encode(std::string_view(*args.topic)));
    }
    std::optional<PayloadFile> file;
    if (args.msg_path) {
        auto opened = PayloadFile::open(*args.msg_path);
        if (!opened) {
            return unexpected(detail::with_context("Failed to write response payload to file: ",
                                                   std::move(opened.error())));
        }
        file.emplace(std::move(*opened));
    }
    if (!args.raw || !args.msg_path) {
        if (auto open = check_stdout(out); !open) {
            return open;
        }
    }

    // The daemon holds the request until a message comes or the time asked is up.
    auto response =
        detail::api_request("GET", url, std::nullopt,
                            detail::waiting_limits(args.timeout.value_or(kDefaultWaitSeconds)));
    if (!response) {
        return unexpected(
            detail::with_context("Failed to wait for message: ", std::move(response.error())));
    }
    if (response->status == 204) {
        log::debug("No message ready yet");
        return {};
    }
    if (detail::is_error_status(response->status)) {
        return unexpected(
            detail::with_context("Failed to wait for message: ",
                                 detail::status_error(response->status, url, response->body)));
    }
    log::debug("Received message response");
    auto info = api::from_json_text<api::MessageReceiveInfo>(response->body);
    if (!info) {
        return fail("Failed to load response json: " + info.error().to_string());
    }
    auto message = to_cli_message(std::move(*info));
    const auto id = message.id;

    if (file) {
        const auto payload = std::move(message.payload);
        message.payload.reset();
        std::vector<std::uint8_t> bytes;
        if (const auto* text = std::get_if<std::string>(&payload->value)) {
            bytes = bytes_of(*text);
        } else {
            bytes = std::get<std::vector<std::uint8_t>>(payload->value);
        }
        if (auto written = file->write(bytes); !written) {
            return unexpected(detail::with_context("Failed to write response payload to file: ",
                                                   std::move(written.error())));
        }
    }

    if (!args.raw) {
        if (auto written = message.write(out); !written) {
            return written;
        }
        out << '\n';
    } else if (!args.msg_path) {
        write_payload(out, *message.payload);
        out << '\n';
    }
    out.flush();
    if (!out) {
        return fail("failed to write the message to standard output");
    }

    // Written: now the message may leave the inbox.
    const auto take_url = base + "/" + id;
    auto taken = detail::api_request("DELETE", take_url, std::nullopt);
    if (!taken) {
        return unexpected(
            detail::with_context("Failed to take message: ", std::move(taken.error())));
    }
    if (taken->status == 404) {
        return fail("Failed to take message: message " + id +
                    " left the inbox before it was taken (read by another reader)");
    }
    if (detail::is_error_status(taken->status)) {
        return unexpected(
            detail::with_context("Failed to take message: ",
                                 detail::status_error(taken->status, take_url, taken->body)));
    }
    return {};
}

}  // namespace ravelnet::cli
