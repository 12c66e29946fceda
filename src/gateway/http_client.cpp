/*
 * Runs HTTP requests over libcurl, each on the calling thread with its own easy and multi handle,
 * while the caches are shared by the process. http_transfer drives the loop and passes headers and
 * body chunks to the caller's hooks through Transfer. A StopSignal fired from another thread wakes
 * the loop and ends it. http_send sits on top and collects a whole reply into one HttpResponse.
 */
#include "gateway/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <memory>

namespace tovik::gateway {

namespace {

// One connection, name and TLS-session cache for every transfer of the process.
struct Share {
    CURLSH* handle = nullptr;
    // One mutex for each kind of shared data, indexed by the value libcurl passes to lock and
    // unlock, so work on one kind doesn't hold up another.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    Share() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        handle = curl_share_init();
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        // The callbacks get this pointer back as self, so the object must stay at its address
        // while the handle is in use.
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Share*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Share*>(self)->locks[data].unlock();
    }
};

Share& share() {
    static Share* s = new Share();  // lives as long as the process; transfers may outlive main
    return *s;
}

bool visible_ascii(std::string_view v) {
    for (const char c : v) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E) return false;
    }
    return true;
}

std::string_view trim_header(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() &&
           (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

// State of one request, handed to both callbacks as self_p. It borrows the hooks and must stay in
// place until the transfer ends.
struct Transfer {
    CURL* easy = nullptr;
    const TransferHooks* hooks = nullptr;
    bool headers_done = false;
    bool body_refused = false;
    std::string content_type;

    // libcurl calls this once per header line; returning anything but the full size would abort
    // the transfer.
    static size_t on_header(char* data, size_t size, size_t n, void* self_p) {
        auto* self = static_cast<Transfer*>(self_p);
        const std::string_view line(data, size * n);
        if (self->headers_done) return size * n;  // trailers
        if (line.starts_with("HTTP/")) {
            // A status line opens a new header block, so a type seen in an earlier interim reply
            // is forgotten.
            self->content_type.clear();
        } else if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
            // The blank line closing a 1xx reply is passed over, because the final reply's headers
            // are still to come.
            if (status >= 200 || status == 0) {
                self->headers_done = true;
                if (self->hooks->on_headers) self->hooks->on_headers(status, self->content_type);
                if (self->hooks->on_length) {
                    curl_off_t length = -1;
                    curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                    // libcurl reports -1 for an unknown length, which becomes nullopt; a declared
                    // length of 0 stays 0.
                    self->hooks->on_length(length >= 0 ? std::optional<std::uint64_t>(length)
                                                       : std::nullopt);
                }
            }
        } else if (line.size() > 13) {
            std::string name;
            for (char c : line.substr(0, 13))
                name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "content-type:") {
                const auto value = trim_header(line.substr(13));
                self->content_type = visible_ascii(value) ? std::string(value) : std::string();
            }
        }
        return size * n;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* self_p) {
        auto* self = static_cast<Transfer*>(self_p);
        if (!self->hooks->on_body || self->hooks->on_body(std::string_view(data, size * n))) {
            return size * n;
        }
        // Returning 0 makes libcurl fail with a write error; the flag lets http_transfer tell the
        // hook's refusal from a real fault.
        self->body_refused = true;
        return 0;
    }
};

bool is_connect_failure(CURLcode rc, CURL* easy) {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return true;
        case CURLE_OPERATION_TIMEDOUT: {
            double connect = 0;  // no connection made before the time ran out
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME, &connect);
            return connect <= 0;
        }
        default:
            return false;
    }
}

}  // namespace

// The lock is held across the wakeup so that the transfer can't detach and destroy the multi
// handle in between. A signal fired before attach wakes nothing, but the loop tests fired() before
// its first step. Returns true only for the call that set the flag.
bool StopSignal::fire() {
    std::lock_guard g(m_);
    const bool first = !fired_.exchange(true);
    if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
    return first;
}

void StopSignal::attach(void* multi) {
    std::lock_guard g(m_);
    multi_ = multi;
}

TransferResult http_transfer(const app::HttpClient& client, const HttpRequest& req,
                             const TransferHooks& hooks, StopSignal* stop) {
    TransferResult result;
    // Comes before curl_easy_init, since the first call runs curl_global_init.
    Share& sh = share();
    Transfer t;
    t.hooks = &hooks;
    t.easy = curl_easy_init();
    if (t.easy == nullptr) {
        result.error = "the HTTP client could not start a request";
        result.connect_failed = true;
        return result;
    }
    // The guards are destroyed in reverse order: multi handle, header list, then the easy handle.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_guard(t.easy, curl_easy_cleanup);
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_SHARE, sh.handle);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is reported with its own status, so the request and its headers go only to the
    // address given.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which is unsuitable when several threads run
    // transfers.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, client.user_agent.c_str());
    // This changes only the method word that is sent. NOBODY is still needed for HEAD, or libcurl
    // would wait for a body that never comes.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "GET") curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (req.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (req.body) {
        // libcurl keeps the pointer without copying, so req must outlive the transfer. The
        // explicit size lets a body contain zero bytes.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }
    if (req.timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, req.timeout_ms);
    // Both values are needed: the transfer fails once its speed stays below the byte rate for that
    // many seconds.
    if (req.low_speed_bytes > 0 && req.low_speed_seconds > 0) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, req.low_speed_seconds);
    }
    if (req.receive_buffer > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, req.receive_buffer);
    curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
    // A body is sent at once, never after a "100 Continue" round trip.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& h : req.headers)
        headers = curl_slist_append(headers, h.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_guard(headers,
                                                                              curl_slist_free_all);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    CURLM* multi = curl_multi_init();
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_guard(multi, curl_multi_cleanup);
    curl_multi_add_handle(multi, e);
    if (stop) stop->attach(multi);

    CURLcode rc = CURLE_OK;
    bool finished = false;
    while (true) {
        // Tested ahead of the first step, so a signal that has already fired ends the call before
        // anything is sent.
        if (stop && stop->fired()) {
            result.end = TransferEnd::stopped;
            break;
        }
        if (hooks.expired && hooks.expired()) {
            result.end = TransferEnd::timed_out;
            break;
        }
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            // A multi-level failure leaves no result for the request itself, so this code stands
            // in for one. The text set here is kept below, as strerror fills only an empty error.
            rc = CURLE_RECV_ERROR;
            result.error = curl_multi_strerror(mc);
            finished = true;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                rc = msg->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) break;
        // Returns early on socket activity or a wakeup. The expired hook is only asked between
        // steps, so with one the wait is at most 25 ms, otherwise 1000 ms.
        curl_multi_poll(multi, nullptr, 0, hooks.expired ? 25 : 1000, nullptr);
    }
    // Detaches before multi_guard destroys the handle, so a later fire() finds null.
    if (stop) stop->attach(nullptr);
    curl_multi_remove_handle(multi, e);

    result.headers = t.headers_done;
    if (result.end == TransferEnd::stopped || result.end == TransferEnd::timed_out) return result;
    // Tested before rc, because a refused chunk also leaves an error code there.
    if (t.body_refused) {
        result.end = TransferEnd::handler_ended;
    } else if (rc == CURLE_OK) {
        result.end = TransferEnd::complete;
    } else {
        result.end = TransferEnd::failed;
        // Once final headers have arrived, a failure no longer counts as a connection failure.
        result.connect_failed = !t.headers_done && is_connect_failure(rc, e);
        if (result.error.empty()) result.error = curl_easy_strerror(rc);
    }
    return result;
}

// http_transfer returns only when the request is over, so the hooks can write to the local res by
// reference.
HttpResponse http_send(const app::HttpClient& client, const HttpRequest& req) {
    HttpResponse res;
    TransferHooks hooks;
    hooks.on_headers = [&](long status, const std::string& content_type) {
        res.arrived = true;
        res.status = status;
        res.content_type = content_type;
    };
    hooks.on_body = [&](std::string_view chunk) {
        res.body.append(chunk);
        return true;
    };
    const TransferResult t = http_transfer(client, req, hooks, nullptr);
    if (t.end != TransferEnd::complete) {
        res.error = t.error;
        // A reply that breaks off keeps its status and partial body and is marked read_failed;
        // connect_failed is filled in only when no headers came.
        if (res.arrived) {
            res.read_failed = true;
        } else {
            res.connect_failed = t.connect_failed;
        }
    }
    return res;
}

}  // namespace tovik::gateway
