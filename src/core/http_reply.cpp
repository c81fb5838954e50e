/*
 * Sorts a finished transfer into success or a failure with its text and kind. exchange_of first
 * splits the client's outcome into no reply, a status with a broken body, or a whole reply;
 * reply_failure then tests that against the caller's rules, and read_reply decodes the body only
 * once no failure was found. read_json_reply works straight from the outcome and also supplies the
 * default wording to the other two.
 */
#include "core/http_reply.hpp"

#include "core/text.hpp"

namespace tulor::http {

template <class J>
Result<J, std::string> read_json_reply(const Sent& sent) {
  if (!sent) {
    const auto& e = sent.error();
    if (e.status == 0) return unexpected("network: " + error_text(e));
    if (e.status >= 200 && e.status <= 299) {
      if (e.status == 204) return J(nullptr);
      return unexpected("read body: " + error_text(e));
    }
    return unexpected("HTTP " + std::to_string(e.status) + ": ");
  }
  const auto& r = *sent;
  if (r.status == 204) return J(nullptr);
  if (r.status >= 200 && r.status <= 299) {
    if (r.body.empty()) return J(nullptr);
    try {
      if constexpr (std::is_same_v<J, OJson>) return json::parse_ordered(r.body);
      else return json::parse(r.body);
    } catch (const std::exception& e) {
      return unexpected("parse JSON: " + std::string(e.what()));
    }
  }
  const std::string body = text::utf8_lossy(r.body);
  return unexpected("HTTP " + std::to_string(r.status) + ": " + std::string(text::utf8_first_chars(body, 500)));
}

// The template's body is visible only in this file, so a further J needs its own line here to
// link.
template Result<Json, std::string> read_json_reply<Json>(const Sent&);
template Result<OJson, std::string> read_json_reply<OJson>(const Sent&);

Exchange exchange_of(Sent sent) {
  Exchange ex;
  ex.raw = std::move(sent);
  if (ex.raw) {
    ex.status = ex.raw->status;
  } else if (ex.raw.error().status != 0) {
    ex.status = ex.raw.error().status;  // the reply came, its body broke off
    ex.body_error = ex.raw.error();
  } else {
    ex.send_error = ex.raw.error();
  }
  return ex;
}

const std::string& Exchange::body() const {
  // Static, so the returned reference stays valid when there is no reply to point into.
  static const std::string empty;
  return raw ? raw->body : empty;
}

bool Failure::passing() const {
  if (kind == Kind::NotSent || kind == Kind::BrokenOff) return true;
  return status == 408 || status == 429 || status >= 500;
}

namespace {
bool also_done(const Exchange& ex, const ReplyRules& rules) { return rules.also_done != 0 && ex.status == rules.also_done; }
bool done(const Exchange& ex, const ReplyRules& rules) { return is_success(ex.status) || also_done(ex, rules); }
}  // namespace

std::optional<Failure> reply_failure(const Exchange& ex, const ReplyRules& rules) {
  using Kind = Failure::Kind;
  if (!ex.sent()) {
    const Error& e = *ex.send_error;
    return Failure{rules.not_sent ? rules.not_sent(e) : "network: " + error_text(e), Kind::NotSent};
  }
  // Tested before the status, so with this rule set even a 204 or an ignored body fails when it
  // breaks off.
  if (ex.body_error && rules.broken_off) return Failure{rules.broken_off(*ex.body_error), Kind::BrokenOff, ex.status};
  const bool ok = done(ex, rules);
  if (!ok && rules.refused) return Failure{rules.refused(ex), Kind::Refused, ex.status};
  if (ok && (rules.ignore_body || also_done(ex, rules))) return std::nullopt;
  // A record is expected here, so unlike under the default rule a broken 204 fails too.
  if (ok && rules.record && ex.body_error)
    return Failure{rules.unreadable + error_text(*ex.body_error), Kind::BrokenOff, ex.status};
  if (ok && !ex.body_error) return std::nullopt;
  // The forwarding rule's texts: a 2xx whose body broke off, or a refusal worded by default.
  auto reply = read_json_reply<OJson>(ex.raw);
  if (reply) return std::nullopt;  // 204 with a broken body: nothing was expected
  // With the default rules, a 404 with body "gone" gives "HTTP 404: gone" as Refused, and a broken
  // 200 gives "read body: " plus the error as BrokenOff.
  return Failure{reply.error(), ok ? Kind::BrokenOff : Kind::Refused, ex.status};
}

Result<OJson, Failure> read_reply(const Exchange& ex, const ReplyRules& rules) {
  if (auto failure = reply_failure(ex, rules)) return unexpected(std::move(*failure));
  if (rules.ignore_body || also_done(ex, rules)) return OJson(nullptr);
  if (rules.record) {
    try {
      // An empty body, a 204's included, makes the parse throw and so ends as Unreadable, not
      // null.
      return rules.record(json::parse(ex.body()));
    } catch (const std::exception& e) {
      return unexpected(Failure{rules.unreadable + std::string(e.what()), Failure::Kind::Unreadable, ex.status});
    }
  }
  auto reply = read_json_reply<OJson>(ex.raw);
  if (!reply) return unexpected(Failure{reply.error(), Failure::Kind::Unreadable, ex.status});
  return std::move(*reply);
}

}  // namespace tulor::http
