/*
 * Performs blocking HTTP requests with libcurl and turns the outcome into a Response or a
 * classified Error. Each perform call makes its own easy handle and Transfer, while the client's
 * share handle lets separate calls reuse connections, DNS results and TLS sessions. During the
 * transfer libcurl calls on_header, on_body and on_progress, which collect the reply or pass it to
 * the caller's StreamHooks. A hook can end the transfer, and perform then reports Aborted. An HTTP
 * error status such as 404 is still a Response, not an Error.
 */
#include "core/http.hpp"

#include <curl/curl.h>

#include <mutex>

#include "core/text.hpp"

namespace tulor::http {

namespace {
// Global initialisation belongs to the process, not to one client, so all clients share this flag.
std::once_flag g_curl_once;
}

// on_header stores names in lower case, so only the requested name is converted. When a header was
// sent more than once, the first value is returned.
std::optional<std::string> Response::header(std::string_view name) const {
  const std::string lower = text::to_lower(name);
  for (const auto& [k, v] : headers)
    if (k == lower) return v;
  return std::nullopt;
}

// The share handle and its locks, one mutex for each kind of shared data, so that a DNS lookup in
// one thread does not wait for another thread's use of the connection pool.
struct Client::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }
};

Client::Client(ClientOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
  // libcurl keeps this raw pointer and hands it to the lock callbacks, so the Impl must stay at
  // its address as long as the share handle exists.
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() {
  // No transfer may still be using the share, or libcurl refuses to free it. The cleanup runs
  // before impl_ is destroyed, so the mutexes are still there if libcurl locks.
  if (impl_ && impl_->share) curl_share_cleanup(impl_->share);
}

namespace {

// State of one perform call, reached by the callbacks through their user pointer. It lives on
// perform's stack, so it is valid only during that call. hooks is null for a plain buffered
// request.
struct Transfer {
  Response resp;
  const StreamHooks* hooks = nullptr;
  bool headers_done = false;
  bool aborted = false;
  CURL* curl = nullptr;
};

// Gets one header line at a time, not zero-terminated. Returning anything but the full length
// makes libcurl fail the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (text::starts_with(line, "HTTP/")) {
    t->resp.headers.clear();  // a new response (after 100 Continue or a redirect)
    // The part before the first space: "HTTP/1.1 200 OK" passes "HTTP/1.1".
    if (t->hooks && t->hooks->on_version) t->hooks->on_version(line.substr(0, line.find(' ')));
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    // End of a header block: report a final status to a streaming caller before any body byte.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Interim replies are held back: after "100 Continue" the blank line does nothing, and the
    // hook runs at the end of the following 200 block. headers_done limits it to one call for each
    // transfer.
    if (t->hooks && !t->headers_done && status >= 200) {
      t->headers_done = true;
      t->resp.status = status;
      if (t->hooks->on_headers && !t->hooks->on_headers(status, t->resp.headers)) {
        t->aborted = true;
        return 0;
      }
    }
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(text::to_lower(text::trim(line.substr(0, colon))),
                                 std::string(text::trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view piece(data, size * n);
  if (t->hooks) {
    // Normally on_header has already reported the status; this makes sure the caller sees status
    // and headers before the first body byte even if it has not.
    if (!t->headers_done) {
      t->headers_done = true;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->resp.status);
      if (t->hooks->on_headers && !t->hooks->on_headers(t->resp.status, t->resp.headers)) {
        t->aborted = true;
        return 0;
      }
    }
    // With on_data the bytes go to the caller alone and resp.body stays empty; without it the body
    // is collected, even when other hooks are set.
    if (t->hooks->on_data) {
      if (!t->hooks->on_data(piece)) {
        t->aborted = true;
        return 0;
      }
      return piece.size();
    }
  }
  t->resp.body.append(piece);
  return piece.size();
}

// libcurl calls this also while no data arrives, so should_abort can stop a request that is still
// waiting for its reply. A non-zero return ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->hooks && t->hooks->should_abort && t->hooks->should_abort()) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Blocks the calling thread until the transfer ends; the hooks run on that same thread, inside
// curl_easy_perform. Without hooks the whole body is collected in memory.
Result<Response, Error> Client::perform(const Request& req, const StreamHooks* hooks) {
  CURL* curl = curl_easy_init();
  if (!curl) return unexpected(Error{Error::Kind::Network, "curl_easy_init failed"});
  Transfer t;
  t.hooks = hooks;
  t.curl = curl;
  // libcurl writes here while the handle exists. Starting with a zero byte lets the code below
  // tell whether a detailed message was written.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which does not work with transfers running in
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed: the caller gets the 3xx status and its Location header.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (!options_.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (options_.max_idle_connections > 0) curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, options_.max_idle_connections);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // Limits the whole transfer, the streamed body included, so a long stream needs a request
  // timeout of its own. Zero means no limit in libcurl.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.value_or(options_.timeout).count()));
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.pool_idle_timeout.count()));
  if (req.one_shot) {
    // libcurl re-sends a request whose reused connection died before any reply byte; on a new
    // connection it never does, and closing it afterwards keeps it out of the pool.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }
  // The empty string offers every encoding this libcurl supports and has it decode the reply, so
  // on_body receives decoded bytes.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress reports are off by default, and on_progress would then not be called.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  curl_slist* hdrs = nullptr;
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    // libcurl copies the string into the list, so the temporary may go at once.
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    if (text::to_lower(k) == "expect") has_expect = true;
    if (text::to_lower(k) == "content-type") has_content_type = true;
  }
  // A name with nothing after the colon removes the header. Otherwise libcurl may add "Expect:
  // 100-continue" to larger uploads and wait for the server before sending the body.
  if (!has_expect) hdrs = curl_slist_append(hdrs, "Expect:");
  // A body without a declared type goes out without one, not as a form.
  if (!has_content_type && req.multipart.empty()) hdrs = curl_slist_append(hdrs, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);

  curl_mime* mime = nullptr;
  if (!req.multipart.empty()) {
    mime = curl_mime_init(curl);
    for (const auto& p : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      // The bytes are copied with an explicit length, so a part may contain zero bytes.
      curl_mime_data(part, p.data.data(), p.data.size());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    // Setting the multipart body already selects POST, so only another method needs naming.
    if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells libcurl that no body follows. Naming HEAD as a custom method instead would leave it
    // waiting for the bytes announced in Content-Length.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // A DELETE without a body goes out with none, while POST, PUT and the rest send a zero-length
    // one. The body of a GET or HEAD request is not sent.
    if (req.method != "DELETE" || !req.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // libcurl keeps the pointer and does not copy, so req.body must stay unchanged until the
      // transfer is over. The size set before it lets the body contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  const CURLcode rc = curl_easy_perform(curl);
  long status_seen = 0;
  // Has to be read before the handle is cleaned up. It stays 0 when no status line arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status_seen);
  if (rc == CURLE_OK) t.resp.status = status_seen;
  // The header list and the form are still in use during the transfer, so they are freed only now.
  curl_slist_free_all(hdrs);
  if (mime) curl_mime_free(mime);
  curl_easy_cleanup(curl);

  if (rc == CURLE_OK) return std::move(t.resp);
  std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // Tested first, because a hook that stops the transfer from on_header or on_body shows up in rc
  // as a write error and would otherwise be reported as Network.
  if (t.aborted || rc == CURLE_ABORTED_BY_CALLBACK)
    return unexpected(Error{Error::Kind::Aborted, "aborted", status_seen});
  // The status tells how far the request came: 200 here means the reply had begun but did not
  // finish in time, 0 that no status had arrived.
  if (rc == CURLE_OPERATION_TIMEDOUT) return unexpected(Error{Error::Kind::Timeout, msg, status_seen});
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)
    return unexpected(Error{Error::Kind::Connect, msg});
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
    return unexpected(Error{Error::Kind::InvalidUrl, msg});
  return unexpected(Error{Error::Kind::Network, msg, status_seen});
}

awaitable<Result<Response, Error>> Client::perform_async(Request req) {
  // The parameter is moved into a local before a lambda takes it (see rt::run_blocking).
  Request local = std::move(req);
  // The job holds the request itself but only a pointer to the client, so the client must outlive
  // the awaited call. No hooks are passed: the reply comes back whole.
  auto fn = [this, r = std::move(local)] { return perform(r); };
  co_return co_await rt::run_blocking(std::move(fn));
}

// Aborted leaves out the message; Connect and Network share one prefix, so callers that need to
// tell them apart must look at kind.
std::string error_text(const Error& e) {
  switch (e.kind) {
    case Error::Kind::Timeout: return "operation timed out: " + e.message;
    case Error::Kind::Connect: return "error sending request: " + e.message;
    case Error::Kind::Aborted: return "request aborted";
    case Error::Kind::InvalidUrl: return "builder error: " + e.message;
    case Error::Kind::Network: return "error sending request: " + e.message;
  }
  return e.message;
}

// 404 gives "404 Not Found"; a code outside the table gives the number alone, such as "599".
std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  std::string out = std::to_string(status);
  if (reason) out += std::string(" ") + reason;
  return out;
}

}  // namespace tulor::http
