/*
 * Plays the backend for tests: HTTP routes answer from one in-memory BackendStore, which their
 * handlers share through a shared_ptr. A typical request passes the bearer check, takes the
 * store's mutex, splits the path into segments and reads the JSON body, then changes the store and
 * returns a JSON reply. Errors leave early as a status with a "detail" field. Pointers found in
 * the store are good only under that lock and until the container changes. Coach answers take a
 * longer path: text is composed from the request, cut into word pieces, framed as server-sent
 * events and cut again into small byte chunks.
 */
#include "fakes/backend_fake.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/text.hpp"
#include "core/utf8_stream.hpp"

namespace tulor::fakes {

using OJ = nlohmann::ordered_json;

namespace {

// UTC with whole seconds. The first ten characters are the date, which the finish action cuts out
// for a default title, so the format must keep the date in front.
std::string now_iso() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Milliseconds since the Unix epoch from the wall clock, used for session access times and for the
// time of a coach turn.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The ordered JSON type keeps keys in the order they were inserted, so replies have a stable
// layout. dump() throws on strings that are not valid UTF-8, so raw bytes must be cleaned before
// they get here.
Reply json_reply(int status, const OJ& body) { return Reply::json(status, body.dump()); }
// The common error form, {"detail": "..."}. The 409 replies for an active meeting build their own
// body, because their detail is an object with a code and an id.
Reply detail(int status, const std::string& text) { return json_reply(status, OJ{{"detail", text}}); }
// Success with nothing to return, as the delete and revoke routes answer.
Reply no_content() {
  Reply r;
  r.status = 204;
  return r;
}

// Bearer check shared by every authenticated route: nullopt when the request may go on.
std::optional<Reply> unauthorized(const RecordedRequest& req, BackendStore& store) {
  // Handlers call this before they lock the store, so accept_token runs without the mutex held.
  auto h = req.header("authorization");
  if (!h || !text::starts_with(*h, "Bearer ")) return detail(401, "Not authenticated");
  // 7 is the length of "Bearer " with its space; the rest of the header is the token.
  const std::string token = h->substr(7);
  // An empty token is refused even when the test set no accept_token; without that callback every
  // other token passes.
  if (token.empty() || (store.accept_token && !store.accept_token(token))) return detail(401, "Invalid token");
  return std::nullopt;
}

// An empty body reads as {}, so handlers can look up optional fields without a special case for
// requests that send nothing. Text that does not parse gives nullopt, which callers answer with
// 422.
std::optional<OJ> body_json(const RecordedRequest& req) {
  if (req.body.empty()) return OJ::object();
  try {
    return OJ::parse(req.body);
  } catch (...) {
    return std::nullopt;
  }
}

// Splits what follows the route's root: "/api/meetings/mtg-000007/finish" with root
// "/api/meetings" gives "mtg-000007" and "finish". The root alone, with or without a final slash,
// gives an empty list. The path must be at least as long as the root, or substr throws.
std::vector<std::string> segments(std::string_view path, std::string_view root) {
  std::vector<std::string> out;
  auto rest = path.substr(root.size());
  if (rest.empty()) return out;
  if (rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return out;
  return text::split(rest, '/');
}

// Search is case-insensitive for Latin and Cyrillic letters, as users type either.
std::string fold_case(const std::string& in) {
  std::string s = text::to_lower(in);
  // Works on UTF-8 bytes in place; the length stays the same because each capital and its small
  // letter both take two bytes. The i + 1 bound keeps a lone lead byte at the end from reading
  // past the string.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]);
    // The Russian capitals all have the lead byte 0xD0, so other bytes can be passed over.
    if (b0 != 0xD0) continue;
    if (b1 >= 0x90 && b1 <= 0x9F) {  // А..П -> а..п
      // The small letter has the same lead byte here: А is D0 90 and а is D0 B0, a step of 0x20.
      s[i + 1] = static_cast<char>(b1 + 0x20);
    } else if (b1 >= 0xA0 && b1 <= 0xAF) {  // Р..Я -> р..я
      // Here the small letter moves to the next lead byte: Р is D0 A0 and р is D1 80, so the
      // second byte goes down by 0x20.
      s[i] = static_cast<char>(0xD1);
      s[i + 1] = static_cast<char>(b1 - 0x20);
    } else if (b1 == 0x81) {  // Ё -> ё
      // Ё lies outside the main alphabet range: D0 81 becomes D1 91.
      s[i] = static_cast<char>(0xD1);
      s[i + 1] = static_cast<char>(0x91);
    }
    // Steps over the second byte of the pair just handled, so that it is not examined as a lead
    // byte.
    ++i;
  }
  return s;
}

// The public view of a meeting. Transcript, turns and the finished flag are left out; the first
// two have their own actions.
OJ meeting_json(const StoredMeeting& m) {
  OJ o = OJ::object();
  o["id"] = m.id;
  o["title"] = m.title;
  o["description"] = m.description;
  o["started_at"] = m.started_at;
  // An unknown duration is sent as null, so the key is present either way.
  o["duration_sec"] = m.duration_sec ? OJ(*m.duration_sec) : OJ(nullptr);
  o["summary"] = m.summary;
  o["summary_remaining_today"] = m.summary_remaining_today;
  return o;
}

// A linear search that returns a pointer into the store. The caller must hold the store's mutex
// and drop the pointer once meetings are added or erased.
StoredMeeting* find_meeting(BackendStore& s, const std::string& id) {
  for (auto& m : s.meetings)
    if (m.id == id) return &m;
  return nullptr;
}

// Joins the entries in stored order with single spaces. An empty result means that nothing was
// said, and the summary, title and ask code test for exactly that.
std::string transcript_text(const StoredMeeting& m) {
  std::string all;
  for (const auto& e : m.transcript) {
    if (!all.empty()) all += ' ';
    all += e.value("text", "");
  }
  return all;
}

// Counts the steps from whitespace to non-whitespace, so runs of blanks count once: "  a  b "
// gives 2. Bytes of multi-byte UTF-8 characters never equal these ASCII blanks, so Cyrillic words
// count correctly.
std::size_t word_count(const std::string& s) {
  std::size_t n = 0;
  bool in = false;
  for (char c : s) {
    const bool ws = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!ws && !in) ++n;
    in = !ws;
  }
  return n;
}

// A summary in the fixed form, built from what the meeting holds.
std::string make_summary(const StoredMeeting& m, const std::string& instruction) {
  // Returns the summary as JSON text, not as an object. The store keeps it as a string, the same
  // form a PATCH with an object is turned into.
  const std::string all = transcript_text(m);
  OJ s = OJ::object();
  // Minutes are whole ones, rounded down: 125 seconds reads as 2. A meeting without a duration
  // counts as 0.
  std::string overview = all.empty() ? "Во встрече не было сказано ничего, что попало бы в транскрипт."
                                     : "Встреча длилась " + std::to_string(m.duration_sec.value_or(0) / 60) +
                                           " мин.; в транскрипте " + std::to_string(word_count(all)) + " слов.";
  if (!instruction.empty()) overview += " Учтено пожелание: " + instruction;
  s["overview"] = overview;
  OJ highlights = OJ::array();
  // At most the first three transcript entries serve as highlights; a shorter transcript gives
  // fewer.
  for (std::size_t i = 0; i < m.transcript.size() && i < 3; ++i) highlights.push_back(m.transcript[i].value("text", ""));
  s["highlights"] = highlights;
  // The remaining lists are sent empty, so a reader finds every key of the form.
  s["discussed"] = OJ::array();
  s["decisions"] = OJ::array();
  s["open_questions"] = OJ::array();
  s["tasks"] = OJ::array();
  return s.dump();
}

// Copies characters until word n + 1 begins, then trims the separator left behind: "a b c" with n
// = 2 collects "a b " and returns "a b". Spacing between the kept words is unchanged, and a text
// with fewer words comes back whole apart from the trim.
std::string first_words(const std::string& s, std::size_t n) {
  std::string out;
  std::size_t words = 0;
  bool in = false;
  for (char c : s) {
    const bool ws = c == ' ' || c == '\n';
    // The counter goes up only at the first character of a word, because the earlier conditions
    // stop the evaluation elsewhere.
    if (!ws && !in && ++words > n) break;
    in = !ws;
    out += c;
  }
  return std::string(text::trim(out));
}

// The answer text for a request: a plausible reply shaped by the button and the transcript's tail.
std::string compose_answer(const OJ& req) {
  const std::string button = req.value("button", "");
  const std::string transcript = req.value("transcript", "");
  std::string question;
  // A null freeform_text is treated like a missing one, so the button then picks the heading.
  if (req.contains("freeform_text") && req["freeform_text"].is_string()) question = req["freeform_text"].get<std::string>();
  // The tail is the last 400 bytes: a 1000-byte transcript starts at 600. The loop below then
  // moves forward over UTF-8 continuation bytes (10xxxxxx), since starting inside a character
  // would make the reply invalid UTF-8.
  std::size_t from = transcript.size() > 400 ? transcript.size() - 400 : 0;
  while (from < transcript.size() && (static_cast<unsigned char>(transcript[from]) & 0xC0) == 0x80) ++from;
  const std::string tail = transcript.substr(from);
  std::string lead;
  // A typed question outranks the button, and a button not named here gets the general heading.
  if (!question.empty()) lead = "**Ответ на вопрос:** " + question + "\n\n";
  else if (button == "recap") lead = "**Кратко о встрече**\n\n";
  else if (button == "questions") lead = "**Вопросы, которые стоит задать**\n\n";
  else if (button == "say") lead = "**Что сказать дальше**\n\n";
  else lead = "**Подсказка**\n\n";
  std::string body;
  if (text::trim(transcript).empty()) {
    body = "Пока в транскрипте ничего нет — начните говорить, и я подскажу по ходу встречи.";
  } else {
    // Quotes the first 24 words of the tail, or fewer if the tail is shorter.
    body = "- Последнее, что прозвучало: «" + first_words(std::string(text::trim(tail)), 24) +
           "»\n- Уточните, что для собеседника сейчас важнее всего.\n- Зафиксируйте договорённости и следующий шаг.";
  }
  if (req.value("smart", false)) body += "\n\n_Режим подробного ответа включён._";
  if (req.contains("image_b64") && req["image_b64"].is_string()) body += "\n\nСнимок экрана учтён.";
  return lead + body;
}

// Splits text into pieces of a few words, keeping every byte. No piece starts with a line break:
// a reader drops a leading empty data line, so the break stays at the end of the piece before.
std::vector<std::string> answer_pieces(const std::string& s) {
  // A piece ends after a space or line break once it holds at least 12 bytes, about six Cyrillic
  // letters. The heading "**Подсказка**" takes 22 bytes; its first line break is followed by
  // another, so the cut waits and the piece ends after both, at 24 bytes.
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    cur += c;
    const bool next_is_break = i + 1 < s.size() && s[i + 1] == '\n';
    if ((c == ' ' || c == '\n') && !next_is_break && cur.size() >= 12) {
      out.push_back(cur);
      cur.clear();
    }
  }
  // What remains after the last cut is kept even if short, so the pieces joined together equal the
  // input. An empty input gives no pieces.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

// ---- store ---------------------------------------------------------------------------------------

BackendStore::BackendStore() {
  // The built-in profile. is_auto makes DELETE refuse it, and no route can change that flag, so
  // requests cannot empty the profile list. It starts as the active one.
  profiles.push_back(OJ{{"id", "base"},
                        {"name", "Универсальный"},
                        {"prompt", "Помогай вести разговор: кратко, по делу, на русском языке."},
                        {"notes_template", nullptr},
                        {"is_auto", true},
                        {"is_default", true},
                        {"is_active", true},
                        {"sort_order", 0}});
  // The signed-in web user. The account route edits this object in place, and avatar_url stays
  // null until a picture is uploaded.
  web_user = OJ{{"id", "u-1"},
                {"name", "Тестовый пользователь"},
                {"email", "user@example.test"},
                {"email_verified", false},
                {"has_password", true},
                {"phone", nullptr},
                {"timezone", "Europe/Moscow"},
                {"avatar_url", nullptr}};
  // The session marked current survives both ways of revoking sessions.
  account_sessions.push_back(OJ{{"id", "s-current"},
                                {"current", true},
                                {"clients", OJ::array({"tulor-assistant-desktop"})},
                                {"ip", "127.0.0.1"},
                                {"last_access_ms", now_ms()}});
  // A second session, last used one hour (3600 * 1000 ms) earlier, gives the revoke routes
  // something to remove.
  account_sessions.push_back(OJ{{"id", "s-browser"},
                                {"current", false},
                                {"clients", OJ::array({"web"})},
                                {"ip", "127.0.0.1"},
                                {"last_access_ms", now_ms() - 3600 * 1000}});
}

// All kinds of id draw on one counter, so numbers are unique across prefixes but not consecutive
// within one. With next_id at 42 the prefix "mtg" gives "mtg-000042"; longer numbers simply grow
// wider. It takes no lock itself: callers already hold the mutex.
std::string BackendStore::make_id(const std::string& prefix) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06llu", static_cast<unsigned long long>(next_id++));
  return prefix + "-" + buf;
}

// Lets a test put speech into a meeting without a request. It locks the store itself, so call it
// without holding the mutex. An unknown meeting gives false; a finished one still accepts the
// line. Entries stay in call order, whatever their ts_ms.
bool BackendStore::add_transcript(const std::string& meeting_id, const std::string& channel, const std::string& text,
                                  std::uint64_t ts_ms) {
  std::lock_guard lock(m);
  auto* meeting = find_meeting(*this, meeting_id);
  if (!meeting) return false;
  meeting->transcript.push_back(OJ{{"id", make_id("tr")}, {"channel", channel}, {"speaker", nullptr}, {"text", text}, {"ts_ms", ts_ms}});
  return true;
}

// ---- helpers -------------------------------------------------------------------------------------

std::optional<std::vector<FormPart>> parse_multipart(const RecordedRequest& req) {
  // Returns all parts or nothing: a wrong content type, a missing boundary or a body cut short
  // gives nullopt, which the upload routes turn into an error reply.
  auto ct = req.header("content-type");
  if (!ct || !text::starts_with(*ct, "multipart/form-data")) return std::nullopt;
  const auto bpos = ct->find("boundary=");
  if (bpos == std::string::npos) return std::nullopt;
  // 9 is the length of "boundary=". An unquoted boundary is taken up to the end of the header, so
  // it has to be the last parameter there.
  std::string boundary = ct->substr(bpos + 9);
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delim = "--" + boundary;
  std::vector<FormPart> parts;
  // Anything before the first delimiter is skipped.
  std::size_t pos = req.body.find(delim);
  if (pos == std::string::npos) return std::nullopt;
  // At the top of each round pos stands on the first byte of a delimiter; the last line of the
  // loop restores this.
  while (true) {
    pos += delim.size();
    // After the delimiter, "--" closes the whole body and a line break opens another part.
    // Anything else, including the end of the data, is malformed.
    if (req.body.compare(pos, 2, "--") == 0) break;
    if (req.body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    const auto head_end = req.body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return std::nullopt;
    FormPart part;
    // Splitting at the line feed leaves a carriage return on each header line, which the trim
    // removes.
    for (const auto& line : text::split(std::string_view(req.body).substr(pos, head_end - pos), '\n')) {
      std::string l(text::trim(line));
      // The lower-case copy is only for recognising the header; values are cut from the original
      // line so that file names keep their case.
      const std::string lower = text::to_lower(l);
      if (text::starts_with(lower, "content-disposition:")) {
        auto get = [&](const std::string& key) -> std::optional<std::string> {
          const auto k = l.find(key + "=\"");
          if (k == std::string::npos) return std::nullopt;
          const auto start = k + key.size() + 2;
          return l.substr(start, l.find('"', start) - start);
        };
        part.name = get("name").value_or("");
        // Stays empty when the part has no file name, which lets the knowledge base upload choose
        // its own default.
        part.filename = get("filename");
      } else if (text::starts_with(lower, "content-type:")) {
        // 13 is the length of "content-type:".
        part.content_type = std::string(text::trim(std::string_view(l).substr(13)));
      }
    }
    const auto data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data. Searching for
    // both together leaves line breaks inside the file, or at its end, untouched.
    const auto next = req.body.find("\r\n" + delim, data_start);
    if (next == std::string::npos) return std::nullopt;
    part.data = req.body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    // Skips that line break, so pos is on the delimiter again for the next round.
    pos = next + 2;
  }
  return parts;
}

// Frames each piece as one event, with a data line for each of its text lines; the reader joins
// those with line breaks. The piece "a\nb" becomes "data: a", "data: b" and a blank line, which
// ends the event.
std::string sse_answer(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    for (const auto& line : text::split(p, '\n')) {
      // One leading space after the colon is eaten by the reader, so a value starting with one
      // gets a second.
      out += "data: " + line + "\n";
    }
    out += "\n";
  }
  // The closing event is sent even when there are no pieces, so a reader can tell a complete
  // answer from a broken connection.
  out += "event: done\ndata: [DONE]\n\n";
  return out;
}

// ---- health --------------------------------------------------------------------------------------

void register_health_routes(HttpServer& server, std::shared_ptr<BackendStore>) {
  // Answers without a bearer token and without touching the store.
  server.route("GET", "/health", [](const RecordedRequest&) { return Reply::json(200, R"({"status":"ok"})"); });
}

// ---- meetings ------------------------------------------------------------------------------------

void register_meetings_routes(HttpServer& server, std::shared_ptr<BackendStore> store) {
  // One handler serves the list and everything below it. The lock is held until the reply is
  // built, which keeps the meeting pointer and the iterators valid throughout.
  auto handler = [store](const RecordedRequest& req) -> Reply {
    if (auto r = unauthorized(req, *store)) return *r;
    auto& s = *store;
    std::lock_guard lock(s.m);
    const auto seg = segments(req.path, "/api/meetings");
    if (seg.empty()) {
      if (req.method == "GET") {
        // A value that is not a number reads as 0, so "limit=abc" gives an empty list, while a
        // missing limit gives 50.
        std::size_t limit = 50, offset = 0;
        if (auto l = req.query_param("limit")) limit = std::strtoull(l->c_str(), nullptr, 10);
        if (auto o = req.query_param("offset")) offset = std::strtoull(o->c_str(), nullptr, 10);
        OJ list = OJ::array();
        // Newest first.
        std::size_t skipped = 0;
        for (auto it = s.meetings.rbegin(); it != s.meetings.rend() && list.size() < limit; ++it) {
          // Skips the newest entries first. With five meetings, offset 1 and limit 2 return the
          // fourth and then the third one created.
          if (skipped++ < offset) continue;
          list.push_back(meeting_json(*it));
        }
        return json_reply(200, list);
      }
      if (req.method == "POST") {
        // At most one meeting may be open at a time. The reply names the open one, so the client
        // can go on with it; resume keeps the same rule.
        for (const auto& m : s.meetings)
          if (!m.finished)
            return json_reply(409, OJ{{"detail", OJ{{"code", "meeting_already_active"}, {"meeting_id", m.id}}}});
        StoredMeeting m;
        m.id = s.make_id("mtg");
        m.started_at = now_iso();
        s.meetings.push_back(m);
        return json_reply(201, meeting_json(m));
      }
      return detail(405, "Method Not Allowed");
    }
    // Must come before the lookup by id, which would take "search" for a meeting id and answer
    // 404.
    if (seg.size() == 1 && seg[0] == "search" && req.method == "GET") {
      const std::string q = fold_case(req.query_param("q").value_or(""));
      OJ list = OJ::array();
      for (auto it = s.meetings.rbegin(); it != s.meetings.rend(); ++it) {
        // A title that is still null counts as empty text; the transcript is searched along with
        // it.
        std::string hay = it->title.is_string() ? it->title.get<std::string>() : std::string();
        hay += " " + transcript_text(*it);
        // An empty query is excluded by hand, because find would report a match at position 0 in
        // every meeting.
        if (!q.empty() && fold_case(hay).find(q) != std::string::npos) list.push_back(meeting_json(*it));
      }
      return json_reply(200, list);
    }
    StoredMeeting* m = find_meeting(s, seg[0]);
    if (!m) return detail(404, "Meeting not found");
    const std::string action = seg.size() > 1 ? seg[1] : "";
    if (seg.size() > 2) return detail(404, "Not Found");
    // The id is checked first, so a broken body sent to an unknown meeting gives 404, not 422.
    auto body = body_json(req);
    if (!body) return detail(422, "Invalid JSON body");
    if (action.empty()) {
      if (req.method == "GET") return json_reply(200, meeting_json(*m));
      if (req.method == "PATCH") {
        // Testing for the key, not its value, lets null clear a field while a missing key leaves
        // it as it was.
        if (body->contains("title")) m->title = (*body)["title"];
        if (body->contains("description")) m->description = (*body)["description"];
        if (body->contains("summary")) {
          const auto& sm = (*body)["summary"];
          // Whatever form the summary arrives in, it is stored as a string or null: an object is
          // turned into its JSON text.
          m->summary = sm.is_null() ? OJ(nullptr) : OJ(sm.is_string() ? sm.get<std::string>() : sm.dump());
        }
        return json_reply(200, meeting_json(*m));
      }
      if (req.method == "DELETE") {
        // The id is copied because remove_if moves elements about, and m may then refer to a
        // different meeting.
        const std::string id = m->id;
        s.meetings.erase(std::remove_if(s.meetings.begin(), s.meetings.end(), [&](const StoredMeeting& x) { return x.id == id; }),
                         s.meetings.end());
        return no_content();
      }
    }
    if (action == "finish" && req.method == "PATCH") {
      // A negative, fractional or missing duration is ignored, and any earlier value stays.
      if (body->contains("duration_sec") && (*body)["duration_sec"].is_number_unsigned())
        m->duration_sec = (*body)["duration_sec"].get<std::uint64_t>();
      m->finished = true;
      // A title set before the end is kept. Otherwise the first six words of the transcript become
      // the title, or the start date if nothing was said.
      if (m->title.is_null()) {
        const std::string words = first_words(transcript_text(*m), 6);
        m->title = words.empty() ? OJ("Встреча " + m->started_at.substr(0, 10)) : OJ(words);
      }
      return json_reply(200, meeting_json(*m));
    }
    if (action == "resume" && req.method == "POST") {
      // The meeting itself is left out of the check, so resuming one that is already open
      // succeeds.
      for (const auto& other : s.meetings)
        if (!other.finished && other.id != m->id)
          return json_reply(409, OJ{{"detail", OJ{{"code", "meeting_already_active"}, {"meeting_id", other.id}}}});
      m->finished = false;
      return json_reply(200, meeting_json(*m));
    }
    if (action == "transcript" && req.method == "GET") return json_reply(200, OJ(m->transcript));
    if (action == "turns" && req.method == "GET") return json_reply(200, OJ(m->turns));
    if (action == "regenerate-summary" && req.method == "POST") {
      // The allowance is counted per meeting. With 1 left, a request succeeds and reports 0
      // remaining, and the next gets 429 without changing the summary.
      if (m->summary_remaining_today <= 0) return detail(429, "Лимит обновлений итога на сегодня исчерпан.");
      --m->summary_remaining_today;
      m->summary = make_summary(*m, body->value("instruction", ""));
      return json_reply(200, OJ{{"summary", m->summary}, {"remaining_today", m->summary_remaining_today}});
    }
    if (action == "ask" && req.method == "POST") {
      const std::string q = body->value("question", "");
      if (text::trim(q).empty()) return detail(422, "Пустой вопрос.");
      const std::string all = transcript_text(*m);
      // The question only has to be non-blank; the answer quotes the first 30 words of the
      // transcript whatever was asked.
      std::string answer = all.empty() ? "В транскрипте этой встречи нет записей, поэтому ответить не на что."
                                       : "По транскрипту встречи: «" + first_words(all, 30) + "…»";
      return json_reply(200, OJ{{"answer", answer}, {"asked_at", now_iso()}});
    }
    if (action == "email" && req.method == "POST") {
      const std::string to = body->value("recipient", "");
      if (to.find('@') == std::string::npos) return detail(422, "Некорректный адрес почты.");
      // Reports the message as queued and echoes the recipient; the store is not changed.
      return json_reply(202, OJ{{"status", "queued"}, {"recipient", to}});
    }
    // For a known meeting, an unknown action and a wrong method both end here.
    return detail(405, "Method Not Allowed");
  };
  // Both patterns need registering: the first for the bare list path, the second for paths with an
  // id.
  server.route("*", "/api/meetings", handler);
  server.route("*", "/api/meetings/*", handler);
}

// ---- profiles ------------------------------------------------------------------------------------

void register_profiles_routes(HttpServer& server, std::shared_ptr<BackendStore> store) {
  auto handler = [store](const RecordedRequest& req) -> Reply {
    if (auto r = unauthorized(req, *store)) return *r;
    auto& s = *store;
    std::lock_guard lock(s.m);
    const auto seg = segments(req.path, "/api/profiles");
    // Parsed before any routing, so malformed JSON gives 422 here even for an unknown profile,
    // unlike in the meetings handler.
    auto body = body_json(req);
    if (!body) return detail(422, "Invalid JSON body");
    // The returned pointer refers into the profile list, so it is good only until a profile is
    // added or erased.
    auto find = [&](const std::string& id) -> OJ* {
      for (auto& p : s.profiles)
        if (p["id"] == id) return &p;
      return nullptr;
    };
    if (seg.empty()) {
      if (req.method == "GET") return json_reply(200, OJ(s.profiles));
      if (req.method == "POST") {
        const std::string name = body->value("name", "");
        if (text::trim(name).empty()) return detail(422, "Нужно название профиля.");
        // New profiles start inactive and deletable. sort_order is the count before the insert, so
        // the first one added next to the built-in profile gets 1.
        OJ p = OJ{{"id", s.make_id("prf")},
                  {"name", name},
                  {"prompt", body->value("prompt", "")},
                  {"notes_template", body->contains("notes_template") ? (*body)["notes_template"] : OJ(nullptr)},
                  {"is_auto", false},
                  {"is_default", false},
                  {"is_active", false},
                  {"sort_order", s.profiles.size()}};
        s.profiles.push_back(p);
        return json_reply(201, p);
      }
      return detail(405, "Method Not Allowed");
    }
    OJ* p = find(seg[0]);
    if (!p) return detail(404, "Profile not found");
    if (seg.size() == 2 && seg[1] == "set-active" && req.method == "POST") {
      // Setting the flag on every profile in one pass leaves exactly the chosen one active. The
      // list itself does not change, so p can still be used for the reply.
      for (auto& q : s.profiles) q["is_active"] = (q["id"] == seg[0]);
      return json_reply(200, *p);
    }
    if (seg.size() != 1) return detail(404, "Not Found");
    if (req.method == "GET") return json_reply(200, *p);
    if (req.method == "PATCH") {
      // Only these keys can be edited. The id and the is_auto, is_default and is_active flags in a
      // request are ignored, so activation has to go through set-active.
      for (const char* k : {"name", "prompt", "notes_template", "sort_order"})
        if (body->contains(k)) (*p)[k] = (*body)[k];
      return json_reply(200, *p);
    }
    if (req.method == "DELETE") {
      if ((*p)["is_auto"] == true) return detail(400, "Базовый профиль нельзя удалить.");
      // Both values are copied before the erase, after which p no longer refers to this profile.
      const bool was_active = (*p)["is_active"] == true;
      const OJ id = (*p)["id"];
      s.profiles.erase(std::remove_if(s.profiles.begin(), s.profiles.end(), [&](const OJ& x) { return x["id"] == id; }),
                       s.profiles.end());
      // When the active profile goes, the first remaining one takes over, so there is still an
      // active profile.
      if (was_active && !s.profiles.empty()) s.profiles.front()["is_active"] = true;
      // The profile's documents go with it.
      s.kb.erase(id.get<std::string>());
      return no_content();
    }
    return detail(405, "Method Not Allowed");
  };
  server.route("*", "/api/profiles", handler);
  server.route("*", "/api/profiles/*", handler);
}

// ---- account and legal ---------------------------------------------------------------------------

void register_account_routes(HttpServer& server, std::shared_ptr<BackendStore> store) {
  auto handler = [store](const RecordedRequest& req) -> Reply {
    if (auto r = unauthorized(req, *store)) return *r;
    auto& s = *store;
    std::lock_guard lock(s.m);
    if (req.path == "/api/account/usage" && req.method == "GET") {
      // Adds up the recorded durations; meetings without one count as a meeting but add no
      // seconds.
      std::uint64_t secs = 0;
      for (const auto& m : s.meetings) secs += m.duration_sec.value_or(0);
      return json_reply(200, OJ{{"meetings", s.meetings.size()}, {"seconds_used", secs}, {"seconds_limit", 36000}});
    }
    if (req.path == "/api/account/sessions" && req.method == "GET") return json_reply(200, OJ(s.account_sessions));
    if (req.path == "/api/account/sessions/revoke-others" && req.method == "POST") {
      // Keeps just the session marked current.
      std::erase_if(s.account_sessions, [](const OJ& x) { return x["current"] != true; });
      return no_content();
    }
    if (text::starts_with(req.path, "/api/account/sessions/") && req.method == "DELETE") {
      const std::string id = req.path.substr(std::string("/api/account/sessions/").size());
      const auto before = s.account_sessions.size();
      // The current session is not matched, so trying to end it looks the same as an unknown id:
      // nothing is erased and the unchanged size gives 404.
      std::erase_if(s.account_sessions, [&](const OJ& x) { return x["id"] == id && x["current"] != true; });
      return before == s.account_sessions.size() ? detail(404, "Session not found") : no_content();
    }
    if (req.path == "/api/account" && req.method == "DELETE") {
      // Clears meetings and documents; profiles, sessions and the web user stay as they are.
      s.meetings.clear();
      s.kb.clear();
      return no_content();
    }
    return detail(404, "Not Found");
  };
  server.route("*", "/api/account", handler);
  server.route("*", "/api/account/*", handler);

  // Consent is stored as a single flag. The version reported for it is the store's present
  // legal_version, and null until acceptance.
  auto legal = [store](const RecordedRequest& req) -> Reply {
    if (auto r = unauthorized(req, *store)) return *r;
    auto& s = *store;
    std::lock_guard lock(s.m);
    if (req.path == "/api/v1/legal/current-version" && req.method == "GET")
      return json_reply(200, OJ{{"version", s.legal_version}});
    if (req.path == "/api/v1/legal/my-consents" && req.method == "GET")
      return json_reply(200, OJ{{"accepted", s.legal_accepted}, {"version", s.legal_accepted ? OJ(s.legal_version) : OJ(nullptr)}});
    if (req.path == "/api/v1/legal/accept" && req.method == "POST") {
      // The request body is not read: accepting applies to whatever version the store holds, and
      // repeating it changes nothing.
      s.legal_accepted = true;
      return json_reply(200, OJ{{"accepted", true}, {"version", s.legal_version}});
    }
    return detail(404, "Not Found");
  };
  server.route("*", "/api/v1/legal/*", legal);
}

// ---- answers -------------------------------------------------------------------------------------

void register_coach_routes(HttpServer& server, std::shared_ptr<BackendStore> store) {
  server.route("POST", "/api/coach", [store](const RecordedRequest& req) -> Reply {
    if (auto r = unauthorized(req, *store)) return *r;
    OJ body;
    // Parses directly and not through body_json, since an empty body is an error here: the parser
    // throws on it and the client gets 422.
    try {
      body = OJ::parse(req.body);
    } catch (...) {
      return detail(422, "Invalid JSON body");
    }
    if (!body.is_object() || !body.contains("meeting_id") || !body["meeting_id"].is_string() || !body.contains("button"))
      return detail(422, "meeting_id and button are required");
    // Depends on the request alone, so it is done before the lock is taken.
    const std::string answer = compose_answer(body);
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(store->m);
      // Copied under the lock so that the stream can be built after the lock is released.
      delay = store->answer_piece_delay;
      // An unknown meeting still gets its answer; it just leaves no turn behind. For a known one
      // the whole answer is recorded before the first byte is streamed.
      if (auto* m = find_meeting(*store, body["meeting_id"].get<std::string>())) {
        m->turns.push_back(OJ{{"id", store->make_id("turn")},
                              {"button", body["button"]},
                              {"question", body.contains("freeform_text") ? body["freeform_text"] : OJ(nullptr)},
                              {"response", answer},
                              {"ts_ms", now_ms()}});
      }
    }
    Reply r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.headers.emplace_back("Cache-Control", "no-cache");
    // Cut the stream at byte positions that fall inside characters and blocks, as a network would.
    const std::string stream = sse_answer(answer_pieces(answer));
    // Each chunk carries the same delay, and the last holds what is left: a stream of 50 bytes
    // goes out as 23, 23 and 4.
    for (std::size_t i = 0; i < stream.size(); i += 23) r.pieces.push_back({delay, stream.substr(i, 23)});
    return r;
  });
}

// ---- knowledge base ------------------------------------------------------------------------------

void register_kb_routes(HttpServer& server, std::shared_ptr<BackendStore> store) {
  // "bytes" is the size of the document; its content is not sent.
  auto doc_json = [](const KbStoredDoc& d) {
    return OJ{{"doc_id", d.id}, {"doc_name", d.name}, {"chunks", d.chunks}, {"bytes", d.bytes.size()}};
  };
  // The total is recounted from the stored documents at each call, so no counter has to be kept in
  // step with uploads and deletes. Call it with the store locked.
  auto used = [](const std::vector<KbStoredDoc>& docs) {
    std::uint64_t n = 0;
    for (const auto& d : docs) n += d.bytes.size();
    return n;
  };
  server.route("GET", "/api/kb/docs", [store, doc_json](const RecordedRequest& req) -> Reply {
    if (auto r = unauthorized(req, *store)) return *r;
    auto profile = req.query_param("profile_id");
    if (!profile || profile->empty()) return detail(422, "profile_id is required");
    std::lock_guard lock(store->m);
    OJ docs = OJ::array();
    // Indexing creates an empty entry for an id not seen before, so such a profile gives an empty
    // list and not a 404.
    for (const auto& d : store->kb[*profile]) docs.push_back(doc_json(d));
    return json_reply(200, OJ{{"docs", docs}});
  });
  server.route("GET", "/api/kb/usage", [store, used](const RecordedRequest& req) -> Reply {
    if (auto r = unauthorized(req, *store)) return *r;
    auto profile = req.query_param("profile_id");
    if (!profile || profile->empty()) return detail(422, "profile_id is required");
    std::lock_guard lock(store->m);
    return json_reply(200, OJ{{"used_bytes", used(store->kb[*profile])}, {"max_bytes", store->kb_max_bytes}});
  });
  server.route("POST", "/api/kb/upload", [store, doc_json, used](const RecordedRequest& req) -> Reply {
    if (auto r = unauthorized(req, *store)) return *r;
    auto parts = parse_multipart(req);
    if (!parts) return detail(400, "Ожидается multipart/form-data.");
    // Points into parts, which therefore has to stay alive and unchanged until the data is copied
    // below.
    const FormPart* file = nullptr;
    std::string profile;
    for (const auto& p : *parts) {
      // Fields may come in any order; if a name is repeated, the last one counts.
      if (p.name == "file") file = &p;
      if (p.name == "profile_id") profile = p.data;
    }
    if (!file || profile.empty()) return detail(422, "Нужны поля file и profile_id.");
    if (file->data.empty()) return detail(400, "Файл пустой.");
    std::lock_guard lock(store->m);
    auto& docs = store->kb[profile];
    // The limit is inclusive: a file that exactly fills the remaining space is accepted. Check and
    // insert happen under one lock, so parallel uploads cannot pass the limit together.
    if (used(docs) + file->data.size() > store->kb_max_bytes)
      return detail(413, "Не хватает места в базе знаний профиля.");
    KbStoredDoc d;
    d.id = store->make_id("doc");
    d.name = file->filename.value_or("document");
    d.content_type = file->content_type.value_or("application/octet-stream");
    d.bytes = file->data;
    // One chunk per started 1000 bytes: 1000 bytes give 1 and 1001 give 2.
    d.chunks = std::max<std::uint64_t>(1, (file->data.size() + 999) / 1000);
    docs.push_back(d);
    return json_reply(200, doc_json(d));
  });
  server.route("*", "/api/kb/docs/*", [store](const RecordedRequest& req) -> Reply {
    if (auto r = unauthorized(req, *store)) return *r;
    auto profile = req.query_param("profile_id");
    if (!profile || profile->empty()) return detail(422, "profile_id is required");
    const auto seg = segments(req.path, "/api/kb/docs");
    if (seg.empty()) return detail(404, "Not Found");
    std::lock_guard lock(store->m);
    auto& docs = store->kb[*profile];
    // The document is looked up only within the given profile, so a right id with another
    // profile's id gives 404.
    auto it = std::find_if(docs.begin(), docs.end(), [&](const KbStoredDoc& d) { return d.id == seg[0]; });
    if (it == docs.end()) return detail(404, "Документ не найден.");
    if (seg.size() == 1 && req.method == "DELETE") {
      docs.erase(it);
      return no_content();
    }
    if (seg.size() == 2 && seg[1] == "text" && req.method == "GET") {
      std::string extracted;
      // Uploaded bytes need not be valid UTF-8, and the JSON dump would throw on such text, hence
      // the lossy conversion. Types other than text get a sentence explaining that nothing was
      // extracted, also with status 200.
      if (text::starts_with(it->content_type, "text/")) extracted = text::utf8_lossy(it->bytes);
      else extracted = "Из файла «" + it->name + "» текст в локальном стенде не извлекается (" + it->content_type + ").";
      return json_reply(200, OJ{{"doc_name", it->name}, {"text", extracted}});
    }
    return detail(405, "Method Not Allowed");
  });
}

// ---- web platform account ------------------------------------------------------------------------

void register_web_account_routes(HttpServer& server, std::shared_ptr<BackendStore> store) {
  // Shared by the upload and download handlers and kept alive by them. It is not part of the
  // store, but the store's mutex guards it.
  auto avatar_bytes = std::make_shared<std::pair<std::string, std::string>>();  // type, bytes
  server.route("*", "/api/v1/users/me", [store](const RecordedRequest& req) -> Reply {
    if (auto r = unauthorized(req, *store)) return *r;
    std::lock_guard lock(store->m);
    if (req.method == "GET") return json_reply(200, store->web_user);
    if (req.method == "PUT") {
      auto body = body_json(req);
      if (!body || !body->is_object()) return detail(422, "Invalid JSON body");
      // Has to run before the copy loop below, which would make the old and new address equal. A
      // changed address requires the current_password key to be present and resets the verified
      // flag; sending the same address does neither.
      if (body->contains("email") && (*body)["email"] != store->web_user["email"]) {
        if (!body->contains("current_password")) return detail(400, "Для смены почты нужен текущий пароль.");
        store->web_user["email_verified"] = false;
      }
      // Other keys are ignored, so a client cannot set its id, its verified flag or avatar_url
      // this way.
      for (const char* k : {"name", "phone", "timezone", "email"})
        if (body->contains(k)) store->web_user[k] = (*body)[k];
      return json_reply(200, store->web_user);
    }
    return detail(405, "Method Not Allowed");
  });
  server.route("POST", "/api/v1/auth/send-verification", [store](const RecordedRequest& req) -> Reply {
    if (auto r = unauthorized(req, *store)) return *r;
    // Only confirms: email_verified keeps its value.
    return json_reply(200, OJ{{"sent", true}});
  });
  server.route("*", "/api/v1/users/me/avatar", [store, avatar_bytes](const RecordedRequest& req) -> Reply {
    if (auto r = unauthorized(req, *store)) return *r;
    std::lock_guard lock(store->m);
    if (req.method == "DELETE") {
      // Empty bytes are what the download route takes as "no picture", so clearing them is enough
      // to make it answer 404.
      avatar_bytes->second.clear();
      store->web_user["avatar_url"] = nullptr;
      return json_reply(200, store->web_user);
    }
    if (req.method != "POST") return detail(405, "Method Not Allowed");
    auto parts = parse_multipart(req);
    // The file must be the first part, whereas the knowledge base upload takes its fields in any
    // order.
    if (!parts || parts->empty() || (*parts)[0].name != "file") return detail(422, "Нужно поле file.");
    const auto& f = (*parts)[0];
    const std::string type = f.content_type.value_or("");
    if (type != "image/png" && type != "image/jpeg" && type != "image/webp") return detail(415, "Неподдерживаемый формат.");
    // Exactly 2 MiB (2097152 bytes) still passes.
    if (f.data.size() > 2 * 1024 * 1024) return detail(413, "Файл слишком большой.");
    *avatar_bytes = {type, f.data};
    // A fresh id gives every upload a new address, so a client that caches pictures by address
    // fetches the new one.
    store->web_user["avatar_url"] = "/media/avatar/" + store->make_id("av");
    return json_reply(200, store->web_user);
  });
  // The request is not looked at: any path under this prefix returns the latest picture, with the
  // content type it was uploaded with.
  server.route("GET", "/media/avatar/*", [avatar_bytes, store](const RecordedRequest&) -> Reply {
    std::lock_guard lock(store->m);
    if (avatar_bytes->second.empty()) return detail(404, "Not Found");
    Reply r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", avatar_bytes->first);
    r.body = avatar_bytes->second;
    return r;
  });
}

// The handlers keep their own shared_ptr to the store, so it lives as long as the routes do, and a
// test that holds the same pointer sees and can change what the routes serve.
void register_backend_services(HttpServer& server, std::shared_ptr<BackendStore> store) {
  register_health_routes(server, store);
  register_meetings_routes(server, store);
  register_profiles_routes(server, store);
  register_account_routes(server, store);
  register_coach_routes(server, store);
  register_kb_routes(server, store);
  register_web_account_routes(server, store);
}

}  // namespace tulor::fakes
