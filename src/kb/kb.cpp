/*
 * Serves the knowledge-base commands: list, upload, delete, usage and document text. Each one
 * checks its ids, builds a request for the back end, adds the credentials and lets backend::call
 * read the reply by the rules from kb_rules. Four commands share one single-request flow, while
 * upload has its own with a time budget and a second try. Failures reach the page as CommandError
 * texts, with the technical detail of transport and HTTP errors kept in the log.
 */
#include "kb/kb.hpp"
#include "app/services.hpp"

#include <mutex>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8_stream.hpp"
#include "backend/proxy_support.hpp"
#include "cmd/commands.hpp"
#include "config/backend.hpp"
#include "core/log_texts.hpp"

namespace tulor::kb {

constexpr std::string_view kTarget = "tulor_assistant_lib::kb";

namespace {

using Clock = std::chrono::steady_clock;

// ---- records -------------------------------------------------------------------------------------

OJson kb_doc(const Json& j) {
  // Copies the named fields one by one, so whatever else the server sends does not reach the page.
  // Only "bytes" has a default: a record without it shows 0.
  OJson o = OJson::object();
  o["doc_id"] = json::required<std::string>(j, "doc_id");
  o["doc_name"] = json::required<std::string>(j, "doc_name");
  o["chunks"] = json::required<std::uint64_t>(j, "chunks");
  o["bytes"] = json::value_or<std::uint64_t>(j, "bytes", 0);
  return o;
}
OJson kb_doc_list(const Json& j) {
  const Json list = json::required<Json>(j, "docs");
  if (!list.is_array()) throw json::DecodeError("invalid type for `docs`: expected an array, got " + json::type_name(list));
  OJson docs = OJson::array();
  // An exception from one record leaves the loop, so a bad record fails the whole list instead of
  // shortening it.
  for (const auto& d : list) docs.push_back(kb_doc(d));
  OJson o = OJson::object();
  o["docs"] = std::move(docs);
  return o;
}
OJson kb_doc_text(const Json& j) {
  OJson o = OJson::object();
  o["doc_name"] = json::required<std::string>(j, "doc_name");
  o["text"] = json::required<std::string>(j, "text");
  return o;
}
OJson kb_usage(const Json& j) {
  OJson o = OJson::object();
  o["used_bytes"] = json::required<std::uint64_t>(j, "used_bytes");
  o["max_bytes"] = json::required<std::uint64_t>(j, "max_bytes");
  return o;
}

// ---- shared steps --------------------------------------------------------------------------------

awaitable<void> kb_request_auth(const backend::Link& link, http::Request& req) {
  auto token = co_await backend::access_token(link);
  if (!token) {
    // A rejected token means that the user has to sign in, so the text says so and adds the
    // reason; other token failures get the shared message.
    if (token.error().kind == auth::TokenError::Kind::Rejected)
      throw cmd::CommandError("нужен вход в аккаунт для базы знаний: " + token.error().message);
    throw cmd::CommandError(backend::token_error_message(token.error()));
  }
  // The header is left out when no secret is configured; the request still goes out with the
  // bearer token.
  if (auto secret = config::resolve_app_secret()) req.headers.emplace_back("X-App-Secret", *secret);
  req.headers.emplace_back("Authorization", "Bearer " + *token);
}

std::string kb_transport_error(const http::Error& e) {
  log::warn(kTarget, log::texts::kKbTransportError, {{"error", http::error_text(e)}});
  return "Нет связи с сервером. Проверьте интернет и повторите попытку.";
}

std::string kb_http_error(const backend::Exchange& ex) {
  // A body that broke off counts as empty, so half a message is never shown and the status picks
  // the text.
  const std::string body = ex.body_error ? std::string() : text::utf8_lossy(ex.body());
  const long status = ex.status;
  log::warn(kTarget, log::texts::kKbBackendNon2xx, {{"status", status}, {"body", body}});
  // Comes before the body is looked at, so a server "detail" cannot replace the advice to sign in
  // again.
  if (status == 401 || status == 403) return "Похоже, закончился вход — войдите снова и повторите.";
  // A non-blank string in "detail" wins over the texts by status below, cut to 500 characters. A
  // body that is not JSON, or a "detail" of another type, falls through to them; what the parser
  // throws is dropped on purpose.
  try {
    const Json j = json::parse(body);
    if (j.is_object()) {
      auto it = j.find("detail");
      if (it != j.end() && it->is_string()) {
        const auto detail = text::trim(it->get_ref<const std::string&>());
        if (!detail.empty()) return std::string(text::utf8_first_chars(detail, 500));
      }
    }
  } catch (...) {
  }
  if (status == 429) return "Слишком много загрузок подряд — подождите немного и повторите.";
  if (status >= 400 && status <= 499) return "Не получилось обработать файл. Попробуйте другой.";
  if (status >= 500 && status <= 599) return "Сервер временно недоступен. Попробуйте через минуту.";
  return "Ошибка сервера (" + std::to_string(status) + "). Попробуйте ещё раз.";
}

// How the knowledge-base commands read their replies; `record` null: the body is not read.
backend::ReplyRules kb_rules(OJson (*record)(const Json&)) {
  // The two function pointers give the error texts: one for a request that got no reply, one for a
  // refusing status.
  return backend::ReplyRules{.not_sent = kb_transport_error,
                             .refused = kb_http_error,
                             .record = record,
                             .unreadable = "парсинг ответа: ",
                             .ignore_body = record == nullptr};
}

// The common flow of the four single-request commands; `reader` empty: the body is not read.
awaitable<OJson> simple(backend::Link link_arg, const cmd::Args& args, bool has_doc, const char* method, std::string path_after_base,
                        OJson (*reader)(const Json&)) {
  const backend::Link link = std::move(link_arg);  // a local: never pass on or capture a coroutine parameter
  std::string doc_id;
  if (has_doc) {
    // The document id is checked before the profile id, so with both wrong the page sees "invalid
    // doc_id".
    doc_id = args.get<std::string>("docId");
    if (!validate_kb_id(doc_id)) throw cmd::CommandError("invalid doc_id");
  }
  const std::string profile_id = args.get<std::string>("profileId");
  if (!validate_kb_id(profile_id)) throw cmd::CommandError("invalid profile_id");
  const auto at = path_after_base.find("{doc}");
  // 5 is the length of "{doc}". The id goes into the path unescaped, which works because
  // validate_kb_id lets no "/", "?" or "%" through. With docId "a_1" and profileId "p-2" the text
  // command asks for /api/kb/docs/a_1/text?profile_id=p-2.
  if (at != std::string::npos) path_after_base.replace(at, 5, doc_id);

  http::Request req;
  req.method = method;
  req.url = backend::backend_base() + path_after_base + "?profile_id=" + text::url_encode(profile_id);
  co_await kb_request_auth(link, req);
  auto reply = co_await backend::call(link, std::move(req), kb_rules(reader));
  if (!reply) throw cmd::CommandError(reply.error().text);
  co_return std::move(*reply);
}

awaitable<OJson> kb_list(backend::Link link, cmd::CallContext, cmd::Args args) {
  co_return co_await simple(std::move(link), args, false, "GET", "/api/kb/docs", kb_doc_list);
}
awaitable<OJson> kb_delete(backend::Link link, cmd::CallContext, cmd::Args args) {
  co_return co_await simple(std::move(link), args, true, "DELETE", "/api/kb/docs/{doc}", nullptr);
}
awaitable<OJson> kb_usage_cmd(backend::Link link, cmd::CallContext, cmd::Args args) {
  co_return co_await simple(std::move(link), args, false, "GET", "/api/kb/usage", kb_usage);
}
awaitable<OJson> kb_doc_text_cmd(backend::Link link, cmd::CallContext, cmd::Args args) {
  co_return co_await simple(std::move(link), args, true, "GET", "/api/kb/docs/{doc}/text", kb_doc_text);
}

awaitable<OJson> kb_upload(backend::Link link_arg, UploadTiming t, cmd::Args args) {
  const backend::Link link = std::move(link_arg);  // a local: never pass on or capture a coroutine parameter
  const std::string profile_id = args.get<std::string>("profileId");
  if (!validate_kb_id(profile_id)) throw cmd::CommandError("invalid profile_id");
  const std::string data = args.get<std::string>("dataBase64");
  std::string bytes;
  // Decoded once, ahead of the loop, so bad input fails before anything is sent; base64_fault
  // scans the text again only to word the error.
  if (!text::base64_decode_strict(data, bytes))
    throw cmd::CommandError("base64 декодирование: " + backend::base64_fault(data));
  const std::string name = args.get<std::string>("name");
  const std::string url = backend::backend_base() + "/api/kb/upload";
  const std::string type = content_type_for(name);

  // One budget for both tries: the time of the first and the pause count against the second. The
  // steady clock keeps changes of the system time out of it.
  const auto deadline = Clock::now() + t.budget;
  std::string last_failure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) co_await rt::sleep_for(t.pause);
    const auto now = Clock::now();
    // Clamped at zero once the deadline has passed. With a budget of 60 s, a pause of 1 s and
    // min_left of 5 s, a first try that fails after 55 s leaves 4 s, so no second one starts.
    const auto left = now >= deadline ? std::chrono::milliseconds(0)
                                      : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left < t.min_left) break;

    http::Request req;
    req.method = "POST";
    req.url = url;
    req.timeout = left;
    // The bytes are copied, not moved, because a second try has to send them again.
    req.multipart.push_back(http::MultipartPart{"file", bytes, name, type});
    req.multipart.push_back(http::MultipartPart{"profile_id", profile_id, std::nullopt, std::nullopt});
    // Runs for each try, so the second asks for a token anew. A token failure throws out of the
    // loop and is not retried.
    co_await kb_request_auth(link, req);
    auto reply = co_await backend::call(link, std::move(req), kb_rules(kb_doc));
    if (reply) co_return std::move(*reply);
    // Once the server has answered, the upload is not repeated, as it may already have been acted
    // on; only a request without a reply gets the second try.
    if (reply.error().sent()) throw cmd::CommandError(reply.error().text);
    last_failure = std::move(reply.error().text);  // no reply: tried once more while time is left
  }
  throw cmd::CommandError(last_failure);
}

}  // namespace

// Accepts ASCII letters, digits, "-" and "_" only, and refuses an empty id, which would leave a
// gap in the path. "../x" already fails at its first dot.
bool validate_kb_id(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string content_type_for(std::string_view name) {
  const auto dot = name.rfind('.');
  // Without a dot the whole name is taken as the extension, so a file called "md" counts as
  // Markdown. "Notes.PDF" gives "pdf", and "a.tar.gz" gives "gz", which ends up as text/plain.
  const std::string ext = text::to_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext == "md") return "text/markdown";
  if (ext == "pdf") return "application/pdf";
  if (ext == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  return "text/plain";
}

// The commands keep their own copies of the link, so they do not depend on `services` after this
// call. Upload needs a lambda because kb_upload takes the timing where the others take the call
// context; the timing is fixed here, at registration.
void add_kb_commands(cmd::CommandTable& table, const app::Services& services) {
  const backend::Link link = backend::link_of(services);
  table.add(std::vector<cmd::Command>{
      cmd::Command{"kb_list", {{"profileId", cmd::ArgType::Text}}, backend::with_link(link, kb_list)},
      cmd::Command{"kb_upload",
                   {{"name", cmd::ArgType::Text}, {"dataBase64", cmd::ArgType::Text}, {"profileId", cmd::ArgType::Text}},
                   cmd::AsyncBody([link, timing = app::options_or_default(services.kb_upload)](cmd::CallContext, cmd::Args args) {
                     return kb_upload(link, timing, std::move(args));
                   })},
      cmd::Command{"kb_delete", {{"docId", cmd::ArgType::Text}, {"profileId", cmd::ArgType::Text}}, backend::with_link(link, kb_delete)},
      cmd::Command{"kb_usage", {{"profileId", cmd::ArgType::Text}}, backend::with_link(link, kb_usage_cmd)},
      cmd::Command{"kb_doc_text", {{"docId", cmd::ArgType::Text}, {"profileId", cmd::ArgType::Text}},
                   backend::with_link(link, kb_doc_text_cmd)},
  });
}

}  // namespace tulor::kb
