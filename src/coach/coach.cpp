/*
 * Streams answers from the back end to a page. coach_stream puts its cancel sender into the shared
 * coach state, which ends the previous answer, then builds the request and hands it to run_stream.
 * There a blocking transfer fills a bounded queue, and the coroutine reads the pieces, cuts the
 * text into event blocks and sends chunk, done or error events. Two stops are in play: the sender
 * in the state ends the reading, and run_stream's own abort stop ends the transfer.
 */
#include "coach/coach.hpp"

#include <boost/asio/use_future.hpp>

#include <chrono>

#include "kb/kb.hpp"
#include "core/log.hpp"
#include "core/stop.hpp"
#include "core/text.hpp"
#include "core/utf8_stream.hpp"
#include "backend/proxy_support.hpp"
#include "cmd/commands.hpp"
#include "app/services.hpp"
#include "config/backend.hpp"

namespace tulor::coach {

namespace {

constexpr std::string_view kTarget = "tulor_assistant_lib::coach";
using Clock = std::chrono::steady_clock;


// What the transfer thread hands to the reading task, in order.
struct Piece {
  // The order is Headers, any number of Data, then End or Fail; a Fail may also come first.
  // Headers fills status, Data fills bytes and Fail fills error.
  enum class Kind { Headers, Data, End, Fail };
  Kind kind;
  long status = 0;
  std::string bytes;
  http::Error error{http::Error::Kind::Network, {}};
  bool before_headers = false;  // a Fail before any status: the send failed
};

void emit_coach_event(const std::shared_ptr<cmd::Channel>& ch, OJson event) {
  if (!ch) return;
  try {
    ch->send(event);
  } catch (...) {
    // The page went away: the answer goes on regardless.
  }
}

OJson chunk_event(const std::string& text) {
  OJson e = OJson::object();
  e["kind"] = "chunk";
  e["text"] = text;
  return e;
}
OJson done_event() {
  OJson e = OJson::object();
  e["kind"] = "done";
  return e;
}
OJson error_event(const std::string& message) {
  OJson e = OJson::object();
  e["kind"] = "error";
  e["message"] = message;
  return e;
}

// Reports a failure twice with the same text: as an error event on the channel and, through the
// exception, as the rejection of the call.
[[noreturn]] void fail(const std::shared_ptr<cmd::Channel>& ch, const std::string& text) {
  emit_coach_event(ch, error_event(text));
  throw cmd::CommandError(text);
}

std::string status_text(long status) {
  if (status == 400 || status == 422) return "Не получилось обработать запрос. Попробуйте ещё раз.";
  if (status == 401 || status == 403) return "Похоже, истёк вход — переавторизуйтесь и попробуйте снова.";
  if (status == 429) return "Слишком много запросов подряд — подождите пару секунд и повторите.";
  if (status >= 500 && status <= 599) return "Сервер временно недоступен. Попробуйте через минуту.";
  return "Ошибка бэкенда (" + std::to_string(status) + "). Попробуйте ещё раз.";
}

// The body goes to the log, cut by utf8_first_chars to 300; the page gets wording chosen from the
// status alone.
std::string refused_text(const http::Exchange& ex) {
  const std::string text_body = ex.body_error ? std::string() : text::utf8_lossy(ex.body());
  log::warn(kTarget, "coach: backend non-2xx", {{"status", ex.status}, {"body", std::string(text::utf8_first_chars(text_body, 300))}});
  return status_text(ex.status);
}

// How the answer's opening reads: a send that failed, or a refusal read whole. The answer itself is
// read piece by piece as it streams in (run_stream).
constexpr http::ReplyRules kOpeningReply{
    .not_sent = [](const http::Error& e) { return "не удалось подключиться к бэкенду: " + http::error_text(e); },
    .refused = refused_text,
};

// Runs the transfer on the blocking pool; pieces go through a bounded queue, so a slow reader holds
// the transfer back instead of buffering without limit. The transfer ends at the `abort` stop (asked,
// or its sender dropped) or when the reader drops its end.
void start_transfer(const rt::Runtime& runtime, std::shared_ptr<http::Client> client, http::Request req,
                    Sender<Piece> tx, StopReceiver abort) {
  // Waiting on the future in push blocks this thread until the queue has room, so the work belongs
  // on the blocking pool and not on a thread that the reading coroutine needs.
  asio::post(runtime.blocking_executor(), [client, req = std::move(req), tx = std::move(tx), abort = std::move(abort)]() mutable {
    bool headers_sent = false;
    auto push = [&](Piece p) -> bool {
      if (abort.stop_requested()) return false;
      try {
        return tx.send_wait(std::move(p), asio::use_future).get();
      } catch (...) {
        return false;
      }
    };
    http::StreamHooks hooks;
    hooks.on_headers = [&](long status, const http::Headers&) {
      headers_sent = true;
      return push(Piece{Piece::Kind::Headers, status});
    };
    hooks.on_data = [&](std::string_view bytes) {
      Piece p{Piece::Kind::Data};
      p.bytes.assign(bytes);
      return push(std::move(p));
    };
    // push looks at the stop just when a piece arrives; this gives the client a check that does
    // not depend on new data.
    hooks.should_abort = [&] { return abort.stop_requested(); };
    auto r = client->perform(req, &hooks);
    if (r) {
      // Covers a transfer that finished without calling on_headers: the reader expects a status
      // before End.
      if (!headers_sent) push(Piece{Piece::Kind::Headers, r->status});
      push(Piece{Piece::Kind::End});
    } else {
      Piece p{Piece::Kind::Fail};
      p.error = r.error();
      p.before_headers = !headers_sent;
      push(std::move(p));
    }
  });
}

struct StreamCtx {
  std::shared_ptr<http::Client> client;
  http::Request req;
  StopReceiver cancel_rx;
  std::shared_ptr<cmd::Channel> channel;
  Clock::time_point start;
};

// Works in two phases: the opening, where the status decides between refusal and answer, and the
// streaming loop. The result is null on success and on cancel; failures leave as CommandError
// through fail.
awaitable<OJson> run_stream(StreamCtx c) {
  auto [ptx, prx] = BoundedQueue<Piece>::make(64);
  auto [abort_tx, abort_rx] = make_stop();
  // The cancel (a stop asked or a dropped sending end) wakes the reader.
  StopReceiver cancel_rx = std::move(c.cancel_rx);
  Wakeup wake;
  cancel_rx.wake_on_stop(wake);

  // Runs on each way out, whether co_return or exception, so the transfer does not outlive its
  // reader for long. It is declared after prx and therefore destroyed before it, which keeps the
  // pointer valid.
  struct Finish {
    StopSender abort;
    Receiver<Piece>* prx;
    ~Finish() {
      (void)abort.request_stop();
      prx->close();  // a transfer waiting for room gives up at once
    }
  } finish{std::move(abort_tx), &prx};

  const auto here = co_await asio::this_coro::executor;
  start_transfer(rt::Runtime::of(here), std::move(c.client), std::move(c.req), std::move(ptx), std::move(abort_rx));

  auto is_cancelled = [&] { return cancel_rx.stop_requested(); };

  // Until the status is known a cancel waits: an error status is still reported.
  auto first = co_await prx.wait();
  // The transfer queues Headers before End, so an End or a closed queue at this point means that
  // no status came through.
  if (!first || first->kind == Piece::Kind::End)
    fail(c.channel, "не удалось подключиться к бэкенду: connection closed");
  http::Exchange opening;
  if (first->kind == Piece::Kind::Fail) {
    opening.send_error = first->error;
  } else {
    opening.status = first->status;
    // raw must hold a response here, because the refusal branch below writes the body into it.
    opening.raw = http::Response{opening.status, {}, {}};
  }
  const auto t_headers = rt::ms_since(c.start);

  // A refusal's body is read whole for its wording; a 2xx is the streamed answer.
  if (opening.sent() && !http::is_success(opening.status)) {
    // Uses the plain wait without the wakeup, so a cancel does not cut off the reading of a
    // refusal and its error still reaches the page.
    std::string body;
    while (true) {
      auto p = co_await prx.wait();
      if (!p || p->kind == Piece::Kind::End) break;
      if (p->kind == Piece::Kind::Fail) {
        opening.body_error = p->error;  // an unreadable body counts as empty
        break;
      }
      if (p->kind == Piece::Kind::Data) body += p->bytes;
    }
    if (!opening.body_error) opening.raw->body = std::move(body);
  }
  if (auto failure = http::reply_failure(opening, kOpeningReply)) fail(c.channel, failure->text);

  text::Utf8StreamDecoder decoder;
  std::string pending;
  bool first_byte = true;
  while (true) {
    // A cancel may already have come during the opening. A cancelled answer resolves with null and
    // sends neither done nor error.
    if (is_cancelled()) co_return OJson(nullptr);
    auto woken = co_await wait_or_wake(prx, wake);
    // A cancel wins over a piece that was ready at the same time.
    if (!woken || is_cancelled()) co_return OJson(nullptr);
    // Two levels of emptiness: an empty woken means that the wakeup fired, while an empty piece
    // means that the queue closed, which is treated like End.
    auto& piece = *woken;
    if (!piece || piece->kind == Piece::Kind::End) {
      emit_coach_event(c.channel, done_event());
      co_return OJson(nullptr);
    }
    if (piece->kind == Piece::Kind::Fail) fail(c.channel, "ошибка стрима: " + http::error_text(piece->error));
    if (piece->kind != Piece::Kind::Data) continue;
    if (first_byte) {
      first_byte = false;
      log::info(kTarget, "coach_stream: timing",
                {{"t_response_headers_ms", t_headers}, {"t_first_byte_ms", rt::ms_since(c.start)}});
    }
    // One decoder serves the whole stream, because a piece can end inside a multi-byte character;
    // a Cyrillic letter, for one, takes two bytes in UTF-8.
    pending += decoder.feed(piece->bytes);
    std::size_t sep;
    // One piece may hold several blocks or part of one. With pending "data: a\n\ndata: b", sep is
    // 7, the block yields "a", nine characters are erased and "data: b" waits for its separator.
    while ((sep = pending.find("\n\n")) != std::string::npos) {
      SseBlock block = parse_sse_block(std::string_view(pending).substr(0, sep));
      pending.erase(0, sep + 2);
      if (block.event == "error") fail(c.channel, block.data);
      if (block.event == "done") {
        emit_coach_event(c.channel, done_event());
        co_return OJson(nullptr);
      }
      // Event names other than error and done are all forwarded as chunks; a block without data,
      // such as a lone comment line, is skipped.
      if (!block.data.empty()) emit_coach_event(c.channel, chunk_event(block.data));
    }
  }
}

// The cancel sender is installed before the checks, so even a request that then fails for lack of
// a meeting ends the answer that was running.
awaitable<OJson> coach_stream(backend::Link link_arg, cmd::CallContext ctx, cmd::Args args) {
  const backend::Link link = std::move(link_arg);  // a local: never pass on or capture a coroutine parameter
  auto [cancel_tx, cancel_rx] = make_stop();
  std::optional<StopSender> previous;
  {
    auto g = ctx.state->coach.lock();
    previous = std::move(g->answer_cancel);
    g->answer_cancel = std::move(cancel_tx);
  }
  // Dropped after the block above has released the coach lock, so whatever the drop wakes does not
  // run under it.
  previous.reset();  // ends the answer that was streaming, if any

  std::optional<std::string> meeting_id;
  // Copies the id under a lock that lasts for this statement, so no meeting lock is held across
  // the awaits below.
  meeting_id = ctx.state->meeting.lock()->current_meeting_id;
  if (!meeting_id) throw cmd::CommandError("Сначала начните встречу, затем запросите подсказку.");

  std::optional<std::string> profile_id = args.opt<std::string>("profileId");
  // An id that fails validation is not an error: the request goes out with a null profile_id.
  if (profile_id && !kb::validate_kb_id(*profile_id)) profile_id.reset();

  Json body = Json::object();  // sorted keys: the members go out in ascending byte order
  body["button"] = args.get<std::string>("button");
  body["chat_history"] = args.has("chatHistory") ? args.values["chatHistory"] : Json::array();
  // decode_args leaves out optional nulls, so has() is enough to tell a given text from a missing
  // or null one.
  body["freeform_text"] = args.has("freeformText") ? Json(args.get<std::string>("freeformText")) : Json(nullptr);
  body["image_b64"] = args.has("imageB64") ? Json(args.get<std::string>("imageB64")) : Json(nullptr);
  body["meeting_id"] = *meeting_id;
  body["profile_id"] = profile_id ? Json(*profile_id) : Json(nullptr);
  body["smart"] = args.opt<bool>("smart").value_or(false);
  body["transcript"] = args.get<std::string>("transcript");
  body["user_mode"] = args.get<std::string>("userMode");

  // Taken before the token is fetched, so both logged timings include that wait.
  const auto start = Clock::now();
  http::Request req;
  req.method = "POST";
  req.url = backend::backend_base() + "/api/coach";
  req.body = json::dump(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (auto secret = config::resolve_app_secret()) req.headers.emplace_back("X-App-Secret", *secret);

  auto token = co_await backend::access_token(link);
  if (!token) fail(args.channel, backend::token_error_message(token.error()));
  req.headers.emplace_back("Authorization", "Bearer " + *token);

  StreamCtx c{link.auth->shared_http_client(), std::move(req), std::move(cancel_rx), args.channel, start};
  const auto here = co_await asio::this_coro::executor;
  // A strand runs its handlers one at a time, so a cancel's wakeup and a queue completion cannot
  // resume work in run_stream concurrently. An exception thrown there comes back through this
  // co_await and rejects the call.
  const auto strand = rt::Runtime::of(here).make_strand();
  co_return co_await asio::co_spawn(strand, run_stream(std::move(c)), use_awaitable);
}

OJson cancel_coach_stream(cmd::CallContext& ctx, const cmd::Args&) {
  std::optional<StopSender> taken;
  {
    auto g = ctx.state->coach.lock();
    taken = std::move(g->answer_cancel);
    // A moved-from optional still counts as holding a value, so it is emptied explicitly. A
    // finished answer leaves its sender here too; cancelling then just drops it.
    g->answer_cancel.reset();
  }
  taken.reset();
  return OJson(nullptr);
}

}  // namespace

// Lines with other prefixes are ignored, and without an event line the name stays "message".
// Several data lines are joined: "data: a\ndata: b" gives "a\nb". One space after the colon is
// removed, so "data:  x" keeps a leading space.
SseBlock parse_sse_block(std::string_view block) {
  SseBlock out;
  for (const auto& line : text::split(block, '\n')) {
    std::string_view l(line);
    if (text::starts_with(l, "event:")) {
      out.event = std::string(text::trim(l.substr(6)));
    } else if (text::starts_with(l, "data:")) {
      auto v = l.substr(5);
      if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      if (!out.data.empty()) out.data += '\n';
      out.data.append(v);
    }
  }
  return out;
}

// Both commands keep the default window rule, so any window may call them. A true in an argument
// spec marks it optional, which lets decode_args pass over it when it is missing or null.
void add_coach_commands(cmd::CommandTable& table, const app::Services& services) {
  table.add(std::vector<cmd::Command>{
      cmd::Command{"coach_stream",
                   {{"button", cmd::ArgType::Text},
                    {"transcript", cmd::ArgType::Text},
                    {"userMode", cmd::ArgType::Text},
                    {"freeformText", cmd::ArgType::Text, true},
                    {"chatHistory", cmd::ArgType::JsonList, true},
                    {"smart", cmd::ArgType::Bool, true},
                    {"imageB64", cmd::ArgType::Text, true},
                    {"profileId", cmd::ArgType::Text, true},
                    {"onEvent", cmd::ArgType::Channel}},
                   backend::with_link(backend::link_of(services), coach_stream)},
      cmd::Command{"cancel_coach_stream", {}, cmd::SyncBody(cancel_coach_stream)},
  });
}

}  // namespace tulor::coach
