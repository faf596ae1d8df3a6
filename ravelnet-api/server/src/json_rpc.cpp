// JSON-RPC 2.0 framing and dispatch. The envelope is split by a small scanner over the
// already validated text so that each call's params keep their exact text.
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/api/json_rpc.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::detail {
namespace {

using api::RpcError;
using nlohmann::json;
namespace asio = boost::asio;

// Deeper nesting than this is refused as a parse error: nothing the API reads nests deeply,
// and a 10 MiB run of brackets would otherwise cost a lot of memory.
constexpr std::size_t max_depth = 128;

constexpr log::Logger rpc_log{"ravelnet_api::rpc"};

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Walks JSON text that is known to be valid.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : s_(text) {}

    std::size_t skip_ws(std::size_t i) const {
        while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) {
            ++i;
        }
        return i;
    }

    std::size_t skip_string(std::size_t i) const {
        ++i;  // opening quote
        while (s_[i] != '"') {
            i += (s_[i] == '\\') ? 2 : 1;
        }
        return i + 1;
    }

    std::size_t skip_value(std::size_t i) const {
        const char c = s_[i];
        if (c == '"') {
            return skip_string(i);
        }
        if (c == '[' || c == '{') {
            std::size_t depth = 0;
            while (true) {
                const char d = s_[i];
                if (d == '"') {
                    i = skip_string(i);
                    continue;
                }
                if (d == '[' || d == '{') {
                    ++depth;
                }
                if (d == ']' || d == '}') {
                    if (--depth == 0) {
                        return i + 1;
                    }
                }
                ++i;
            }
        }
        while (i < s_.size() && s_[i] != ',' && s_[i] != ']' && s_[i] != '}' && s_[i] != ' ' &&
               s_[i] != '\t' && s_[i] != '\n' && s_[i] != '\r') {
            ++i;
        }
        return i;
    }

    // The elements of the array starting at `i`.
    std::vector<Span> elements(std::size_t i) const {
        std::vector<Span> out;
        i = skip_ws(i + 1);
        if (s_[i] == ']') {
            return out;
        }
        while (true) {
            const auto end = skip_value(i);
            out.push_back({i, end});
            i = skip_ws(end);
            if (s_[i] == ']') {
                return out;
            }
            i = skip_ws(i + 1);  // ','
        }
    }

    // The members (raw key span, value span) of the object starting at `i`.
    std::vector<std::pair<Span, Span>> members(std::size_t i) const {
        std::vector<std::pair<Span, Span>> out;
        i = skip_ws(i + 1);
        if (s_[i] == '}') {
            return out;
        }
        while (true) {
            const auto key_end = skip_string(i);
            const Span key{i, key_end};
            i = skip_ws(skip_ws(key_end) + 1);  // ':'
            const auto value_end = skip_value(i);
            out.emplace_back(key, Span{i, value_end});
            i = skip_ws(value_end);
            if (s_[i] == '}') {
                return out;
            }
            i = skip_ws(i + 1);  // ','
        }
    }

    std::string_view text(Span sp) const { return s_.substr(sp.begin, sp.end - sp.begin); }

  private:
    std::string_view s_;
};

// Whether the nesting of arrays and objects stays within `max_depth` (strings skipped; the
// text need not be valid).
bool depth_ok(std::string_view s) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

template <class Json>
std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string response_text(const std::string& id, const api::RpcOutcome& outcome) {
    std::string out = R"({"jsonrpc":"2.0",)";
    if (outcome) {
        out += R"("result":)";
        out += dump(*outcome);
    } else {
        out += R"("error":)";
        out += dump(outcome.error().to_json());
    }
    out += R"(,"id":)";
    out += id;
    out += '}';
    return out;
}

std::string error_text(const std::string& id, RpcError error) {
    return response_text(id, api::RpcOutcome(tl::unexpect, std::move(error)));
}

// One call of a message: the response text, or nothing for a notification. The call's
// delivery hooks join `delivery` when its response is kept.
asio::awaitable<std::optional<std::string>> handle_call(const api::RpcModule& module,
                                                        const Scanner& sc, Span call,
                                                        const api::RpcLimits& limits,
                                                        api::RpcDelivery& delivery,
                                                        const api::TakeGate& may_take) {
    const std::string null_id = "null";
    if (sc.text(call).front() != '{') {
        co_return error_text(null_id, RpcError::invalid_request());
    }
    std::optional<Span> id_span, version_span, method_span, params_span;
    for (const auto& [key_span, value_span] : sc.members(call.begin)) {
        const auto key = json::parse(sc.text(key_span)).get<std::string>();
        std::optional<Span>* slot = nullptr;
        if (key == "id") {
            slot = &id_span;
        }
        if (key == "jsonrpc") {
            slot = &version_span;
        }
        if (key == "method") {
            slot = &method_span;
        }
        if (key == "params") {
            slot = &params_span;
        }
        if (slot == nullptr) {
            continue;
        }
        if (*slot) {
            co_return error_text(null_id, RpcError::invalid_request());
        }
        *slot = value_span;
    }
    std::optional<std::string> id;  // nothing: a notification
    if (id_span) {
        const auto value = json::parse(sc.text(*id_span));
        if (!value.is_string() && !value.is_number() && !value.is_null()) {
            co_return error_text(null_id, RpcError::invalid_request());
        }
        id = std::string(sc.text(*id_span));  // echoed as sent: a number keeps its digits
    }
    const std::string& reply_id = id ? *id : null_id;
    if (!version_span || json::parse(sc.text(*version_span)) != "2.0") {
        co_return error_text(reply_id, RpcError::invalid_request());
    }
    if (!method_span) {
        co_return error_text(reply_id, RpcError::invalid_request());
    }
    const auto method_name = json::parse(sc.text(*method_span));
    if (!method_name.is_string()) {
        co_return error_text(reply_id, RpcError::invalid_request());
    }
    api::RpcParams params;
    if (params_span) {
        auto value = json::parse(sc.text(*params_span));
        if (value.is_array() || value.is_object()) {
            params.value = std::move(value);
            params.raw = std::string(sc.text(*params_span));
        } else if (!value.is_null()) {
            co_return error_text(reply_id, RpcError::invalid_request());
        }
    }
    const auto* method = module.find(method_name.get_ref<const std::string&>());
    if (method == nullptr) {
        if (!id) {
            co_return std::nullopt;
        }
        co_return error_text(reply_id, RpcError::method_not_found());
    }
    api::RpcOutcome outcome;
    const auto call_delivery = std::make_shared<api::RpcDelivery>();
    params.delivery = call_delivery;
    params.may_take = may_take;
    try {
        outcome = co_await (*method)(std::move(params));
    } catch (const std::exception& e) {
        rpc_log.error("JSON-RPC method {} failed: {}", method_name.get_ref<const std::string&>(),
                      e.what());
        outcome = tl::unexpected(RpcError::internal_error());
    }
    if (!id) {
        co_return std::nullopt;
    }
    auto text = response_text(reply_id, outcome);
    if (text.size() > limits.max_response_bytes) {
        co_return error_text(reply_id, RpcError::response_too_big());
    }
    delivery.merge(std::move(*call_delivery));
    co_return text;
}

}  // namespace
}  // namespace ravelnet::detail

namespace ravelnet::api {

nlohmann::json RpcError::to_json() const {
    nlohmann::json j = {{"code", code}, {"message", message}};
    if (data) {
        j["data"] = *data;
    }
    return j;
}

Result<void, Error> RpcModule::register_method(std::string name, RpcMethod method) {
    if (find(name) != nullptr) {
        return fail("Method \"" + name + "\" is already registered");
    }
    methods_.emplace_back(std::move(name), std::move(method));
    return {};
}

Result<void, Error> RpcModule::register_sync_method(std::string name, RpcSyncMethod method) {
    // The coroutine takes the function by value: a lambda's captures would not outlive the
    // lambda object, which is gone once the call is suspended.
    auto call = [](RpcSyncMethod m, RpcParams p) -> asio::awaitable<RpcOutcome> { co_return m(p); };
    return register_method(std::move(name), [call, method = std::move(method)](RpcParams p) {
        return call(method, std::move(p));
    });
}

Result<void, Error> RpcModule::merge(RpcModule other) {
    for (const auto& [name, method] : other.methods_) {
        if (find(name) != nullptr) {
            return fail("Method \"" + name + "\" is already registered");
        }
    }
    for (auto& entry : other.methods_) {
        methods_.push_back(std::move(entry));
    }
    return {};
}

const RpcMethod* RpcModule::find(std::string_view name) const {
    for (const auto& [n, m] : methods_) {
        if (n == name) {
            return &m;
        }
    }
    return nullptr;
}

std::vector<std::string> RpcModule::method_names() const {
    std::vector<std::string> names;
    for (const auto& entry : methods_) {
        names.push_back(entry.first);
    }
    return names;
}

void RpcDelivery::merge(RpcDelivery&& other) {
    for (auto& hook : other.hooks_) {
        hooks_.push_back(std::move(hook));
    }
    other.hooks_.clear();
}

void RpcDelivery::delivered() {
    auto hooks = std::move(hooks_);
    hooks_.clear();
    for (auto& hook : hooks) {
        hook();
    }
}

asio::awaitable<std::optional<RpcAnswer>> handle_rpc_answer(const RpcModule& module,
                                                            std::string text, RpcLimits limits,
                                                            TakeGate may_take) {
    using ::ravelnet::detail::error_text;
    if (text.size() > limits.max_request_bytes) {
        co_return RpcAnswer{error_text("null", RpcError::request_too_big()), {}};
    }
    if (!::ravelnet::detail::depth_ok(text) || !nlohmann::json::accept(text)) {
        co_return RpcAnswer{error_text("null", RpcError::parse_error()), {}};
    }
    const ::ravelnet::detail::Scanner sc(text);
    const auto start = sc.skip_ws(0);
    const ::ravelnet::detail::Span whole{start, sc.skip_value(start)};
    RpcAnswer answer;
    if (text[start] != '[') {
        auto response = co_await ::ravelnet::detail::handle_call(module, sc, whole, limits,
                                                                 answer.delivery, may_take);
        if (!response) {
            co_return std::nullopt;
        }
        answer.text = std::move(*response);
        co_return answer;
    }

    const auto calls = sc.elements(start);
    if (calls.empty()) {
        co_return RpcAnswer{error_text("null", RpcError::invalid_request()), {}};
    }
    std::string out = "[";
    bool any = false;
    for (const auto& call : calls) {
        auto response = co_await ::ravelnet::detail::handle_call(module, sc, call, limits,
                                                                 answer.delivery, may_take);
        if (!response) {
            continue;
        }
        if (any) {
            out += ',';
        }
        out += *response;
        any = true;
    }
    if (!any) {
        co_return std::nullopt;
    }
    out += ']';
    if (out.size() > limits.max_response_bytes) {
        // The calls' answers are not delivered: their hooks go unrun.
        co_return RpcAnswer{error_text("null", RpcError::response_too_big()), {}};
    }
    answer.text = std::move(out);
    co_return answer;
}

asio::awaitable<std::optional<std::string>> handle_rpc_message(const RpcModule& module,
                                                               std::string text, RpcLimits limits) {
    auto answer = co_await handle_rpc_answer(module, std::move(text), limits);
    if (!answer) {
        co_return std::nullopt;
    }
    answer->delivery.delivered();
    co_return std::move(answer->text);
}

}  // namespace ravelnet::api
