/*
 * Runs one HTTP exchange through a libcurl easy handle that is created, configured, performed and
 * released within the call. Body chunks reach the response string through a write callback, and
 * the status is read only after the transfer succeeds. Calls share nothing but libcurl's one-time
 * global set-up.
 */
#include "ravelnet/api/http_client.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace ravelnet::api {
namespace {

// May run several times per answer, so it appends; returning a count other than the one given
// makes libcurl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HttpClientResponse, Error> http_request(std::string_view method, const std::string& url,
                                               const std::optional<std::string>& json_body,
                                               std::chrono::milliseconds timeout,
                                               std::chrono::milliseconds connect_timeout) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        return fail("cannot create an HTTP client");
    }
    CURL* c = curl.get();
    HttpClientResponse response;
    char error[CURL_ERROR_SIZE] = {};
    const std::string method_text(method);
    std::unique_ptr<curl_slist, ListDeleter> headers;

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for time-outs, which would be unsafe with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Plain HTTP to the daemon only: no other schemes, no redirects, and no proxy from the
    // environment (a loopback request must not leave the host).
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Zero means no limit to libcurl, not an immediate time-out.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (connect_timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    // HEAD as a mere custom method name would leave libcurl waiting for a body that never comes.
    if (method_text == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method_text != "GET" || json_body) {
        // Also covers GET with a body, since setting POSTFIELDS below would otherwise send it as
        // POST.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }
    if (json_body) {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        // libcurl keeps this pointer without copying, so the body must outlive the perform call.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body->data());
        // The explicit size keeps a body with a NUL byte whole; otherwise libcurl would stop at
        // strlen.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(json_body->size()));
    }
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // The buffer holds the more specific text but can stay empty, hence the generic fallback.
        return fail(error[0] != '\0' ? error : curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<unsigned>(status);
    return response;
}

}  // namespace ravelnet::api
