// The knowledge-base commands: id and base64 checks, error replies, records and the upload retry.
#include <gmock/gmock.h>

#include "kb/kb.hpp"
#include "core/log.hpp"
#include "fakes/log_recorder.hpp"
#include "core/text.hpp"
#include "harness.hpp"
#include "core/log_texts.hpp"

namespace tulor::testing {
namespace {

using ::testing::StartsWith;

// Adds log capture and short upload timings to the signed-in fixture. The table is built a second
// time because the base class made it before these timings were set.
class KbTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    logs.start();
    services.kb_upload = std::make_shared<kb::UploadTiming>(
        kb::UploadTiming{std::chrono::seconds(300), std::chrono::milliseconds(50), std::chrono::seconds(5)});
    table = application_table(services);
  }
  // Uploads from the main window. The content is passed on as given, so a test can hand in
  // malformed base64.
  CallResult upload(const std::string& name, const std::string& b64, const std::string& profile = "p1") {
    return call("kb_upload", {{"name", name}, {"dataBase64", b64}, {"profileId", profile}}, "main");
  }

  testkit::LogRecorder logs{log::kDefaultDirectives, /*start_now=*/false};
};

TEST(KbIds, ValidationAndContentTypes) {
  // Ids may hold ASCII letters of either case, digits, "_" and "-". The 5000 letters below show
  // that length is not limited here, while an empty id, a letter outside ASCII and a trailing line
  // break are refused.
  EXPECT_TRUE(kb::validate_kb_id("Abc_09-z"));
  EXPECT_TRUE(kb::validate_kb_id(std::string(5000, 'a')));
  for (const char* bad : {"", "a.b", "a/b", "a b", "Жук", "a\n"}) EXPECT_FALSE(kb::validate_kb_id(bad)) << bad;

  const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  // The type follows from what comes after the last dot, in any case of letters: "x.y.DocX" is a
  // docx, while "a.pdf.zip" ends in zip and falls back to plain text. A name without a dot is
  // taken whole, so "pdf" counts as a PDF and "README" as text.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"a.PDF", "application/pdf"}, {"notes.Md", "text/markdown"}, {"x.y.DocX", docx},   {"pdf", "application/pdf"},
      {"a.txt", "text/plain"},      {"README", "text/plain"},      {"ends.", "text/plain"}, {"a.pdf.zip", "text/plain"},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(kb::content_type_for(name), type) << name;
}

TEST_F(KbTest, IdsAreCheckedDocFirstAndNothingIsSent) {
  // Rows with two faults fix the order of the checks. In the first, both ids are bad and the
  // document id is reported; in the last, the profile id is reported before the broken base64 is
  // looked at.
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"kb_delete", {{"docId", "a.b"}, {"profileId", ""}}, "invalid doc_id"},
      {"kb_doc_text", {{"docId", "a/b"}, {"profileId", "p1"}}, "invalid doc_id"},
      {"kb_doc_text", {{"docId", ""}, {"profileId", "p1"}}, "invalid doc_id"},
      {"kb_delete", {{"docId", "d1"}, {"profileId", ""}}, "invalid profile_id"},
      {"kb_list", {{"profileId", "p 1"}}, "invalid profile_id"},
      {"kb_usage", {{"profileId", "../p"}}, "invalid profile_id"},
      {"kb_upload", {{"name", "a.txt"}, {"dataBase64", "!!"}, {"profileId", "p?"}}, "invalid profile_id"},
  };
  for (const auto& [cmd, payload, err] : cases) EXPECT_EQ(call(cmd, payload).error, err) << cmd << " " << payload.dump();
  EXPECT_THAT(upload("a.txt", "aGk").error.value_or(""), StartsWith("base64 декодирование: "));        // padding missing
  EXPECT_THAT(upload("a.txt", "aGk=\n").error.value_or(""), StartsWith("base64 декодирование: "));     // white space
  // Two bytes need only four of the six bits of the third character. "k" is 36, or 100100, and
  // leaves the last two bits zero; "l" is 37, or 100101, and sets one of them, so the text is not
  // a canonical encoding.
  EXPECT_THAT(upload("a.txt", "aGl=").error.value_or(""), StartsWith("base64 декодирование: "));      // stray bits
  EXPECT_THAT(upload("a.txt", "a-k=").error.value_or(""), StartsWith("base64 декодирование: "));      // url alphabet
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(KbTest, ErrorRepliesBecomeTexts) {
  // 600 letters of two bytes each make 1200 bytes, more than the 1000 bytes expected to be shown.
  const std::string detail600 = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "д";
    return s;
  }();
  const std::string detail500 = detail600.substr(0, 1000);  // two bytes a letter
  // For most 4xx replies the server's detail is shown, trimmed, if it is a string with something
  // in it; a number, a list, blanks or a body that is not JSON give the general text. 401 and 403
  // ask for a new sign-in and ignore the detail, 429 has a text of its own, and the 5xx rows hide
  // the body. Statuses outside these groups, such as 302 and 600, are named by number.
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {401, R"({"detail":"token expired"})", "Похоже, закончился вход — войдите снова и повторите."},
      {403, "", "Похоже, закончился вход — войдите снова и повторите."},
      {413, R"({"detail":"  Файл слишком большой  "})", "Файл слишком большой"},
      {413, "too large", "Не получилось обработать файл. Попробуйте другой."},
      {400, R"({"detail":"   "})", "Не получилось обработать файл. Попробуйте другой."},
      {422, R"({"detail":42})", "Не получилось обработать файл. Попробуйте другой."},
      {404, R"({"detail":["x"]})", "Не получилось обработать файл. Попробуйте другой."},
      {409, R"({"detail":")" + detail600 + R"("})", detail500},
      {429, "", "Слишком много загрузок подряд — подождите немного и повторите."},
      {500, R"({"error":"x"})", "Сервер временно недоступен. Попробуйте через минуту."},
      {502, "", "Сервер временно недоступен. Попробуйте через минуту."},
      {302, "", "Ошибка сервера (302). Попробуйте ещё раз."},
      {600, "", "Ошибка сервера (600). Попробуйте ещё раз."},
  };
  for (const auto& [status, body, text] : cases) {
    // Structured bindings are copied into the handler by name, so it does not depend on the loop's
    // variables. Each round replaces the reply for the same path.
    server.route("GET", "/api/kb/docs", [status = status, body = body](const fakes::RecordedRequest&) {
      return fakes::Reply::json(status, body);
    });
    EXPECT_EQ(call("kb_list", {{"profileId", "p1"}}).error, text) << status << " " << body;
  }
  // Each failing reply must leave one log record, the ones with a friendly text included.
  EXPECT_EQ(logs.count(log::texts::kKbBackendNon2xx), cases.size());
}

TEST_F(KbTest, RecordsAreReadStrictly) {
  // Unknown fields are dropped and a missing "bytes" becomes 0, but a missing "chunks" is an
  // error, as is a negative or fractional one. A blank after the JSON is accepted, any other
  // trailing text is not.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"docs":[{"doc_id":"d1","doc_name":"a.md","chunks":2,"extra":1}]})",
       R"({"docs":[{"doc_id":"d1","doc_name":"a.md","chunks":2,"bytes":0}]})"},
      {R"({"docs":[]} )", R"({"docs":[]})"},
      {R"({"docs":[{"doc_id":"d1","doc_name":"a.md"}]})", std::nullopt},
      {R"({"docs":[{"doc_id":"d1","doc_name":"a.md","chunks":-1}]})", std::nullopt},
      {R"({"docs":[{"doc_id":"d1","doc_name":"a.md","chunks":1.5}]})", std::nullopt},
      {R"({"docs":[]} x)", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    server.route("GET", "/api/kb/docs", [body = body](const fakes::RecordedRequest&) { return fakes::Reply::json(200, body); });
    auto r = call("kb_list", {{"profileId", "p1"}});
    if (want) {
      ASSERT_TRUE(r.value) << body << " " << r.error.value_or("");
      // Comparing the dumped text fixes the order of the fields too, not just their values.
      EXPECT_EQ(json::dump(*r.value), *want);
    } else {
      EXPECT_THAT(r.error.value_or(""), StartsWith("парсинг ответа: ")) << body;
    }
  }
}

TEST_F(KbTest, TokenFailuresAndHeaders) {
  // The reason for a rejected token is appended to the knowledge-base text. The transient failure
  // that follows must not show its inner "refresh failed: 503".
  sign_out();
  EXPECT_EQ(call("kb_usage", {{"profileId", "p1"}}).error, "нужен вход в аккаунт для базы знаний: not authenticated");
  token_transient();
  EXPECT_EQ(call("kb_usage", {{"profileId", "p1"}}).error, "Сервер временно недоступен. Попробуйте ещё раз.");
  // The base64 here is valid, so it is the token failure that stops the upload, still before a
  // request is made.
  EXPECT_EQ(upload("a.txt", "aGk=").error, "Сервер временно недоступен. Попробуйте ещё раз.");
  EXPECT_TRUE(server.requests().empty());

  sign_in("tok-2");
  // Set after the table was built and still expected in the request, so the secret has to be read
  // when the command runs.
  setenv("TULOR_ASSISTANT_APP_SECRET", "sec", 1);
  server.route("DELETE", "/api/kb/docs/*", [](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.status = 204;
    return r;
  });
  auto r = call("kb_delete", {{"docId", "d-1"}, {"profileId", "p_1"}});
  // Cleared before the first assertion, because a failing ASSERT returns at once and would leave
  // the variable set.
  unsetenv("TULOR_ASSISTANT_APP_SECRET");
  ASSERT_TRUE(r.value) << r.error.value_or("");
  EXPECT_TRUE(r.value->is_null());
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "DELETE");
  // The document id is a path segment and the profile id a query parameter; neither needs escaping
  // after passing the id check.
  EXPECT_EQ(req.target, "/api/kb/docs/d-1?profile_id=p_1");
  // The list is compared in order, so the secret header has to be added before the authorization
  // header.
  EXPECT_EQ(own_headers(req), (Headers{{"x-app-secret", "sec"}, {"authorization", "Bearer tok-2"}}));
}

TEST_F(KbTest, UploadIsRetriedOnceAfterADroppedConnection) {
  // Counts the attempts: the first gets a dropped connection, the second a normal reply.
  int n = 0;
  server.route("POST", "/api/kb/upload", [&](const fakes::RecordedRequest&) {
    return ++n == 1 ? fakes::Reply::dropped()
                    : fakes::Reply::json(200, R"({"doc_id":"d9","doc_name":"Отчёт.PDF","chunks":3,"bytes":4})");
  });
  auto r = upload("Отчёт.PDF", text::base64_encode("%PDF"));
  ASSERT_TRUE(r.value) << r.error.value_or("");
  EXPECT_EQ(json::dump(*r.value), R"({"doc_id":"d9","doc_name":"Отчёт.PDF","chunks":3,"bytes":4})");
  auto reqs = server.requests_to("/api/kb/upload");
  ASSERT_EQ(reqs.size(), 2u);
  // Both recorded requests are parsed, because the second attempt must carry the full form again
  // and not a body already used up by the first.
  auto first = fakes::parse_multipart(reqs[0]);
  auto parts = fakes::parse_multipart(reqs[1]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "Отчёт.PDF");
  EXPECT_EQ((*parts)[0].content_type, "application/pdf");
  EXPECT_EQ((*parts)[0].data, "%PDF");
  EXPECT_EQ((*parts)[1].name, "profile_id");
  EXPECT_EQ((*parts)[1].data, "p1");
  EXPECT_EQ((*first)[0].data, (*parts)[0].data);
  // Only the dropped first attempt is logged as a transport error; the upload as a whole succeeds.
  EXPECT_EQ(logs.count(log::texts::kKbTransportError), 1u);
}

TEST_F(KbTest, UploadGivesUpAfterTwoTransportFailuresOrWhenTheBudgetIsSpent) {
  // Each attempt is dropped, so the count of two shows that there is no third one and that both
  // failures are logged.
  server.route("POST", "/api/kb/upload", [](const fakes::RecordedRequest&) { return fakes::Reply::dropped(); });
  EXPECT_EQ(upload("a.md", "aGk=").error, "Нет связи с сервером. Проверьте интернет и повторите попытку.");
  EXPECT_EQ(server.requests_to("/api/kb/upload").size(), 2u);
  EXPECT_EQ(logs.count(log::texts::kKbTransportError), 2u);

  // The first attempt uses the budget up to less than the minimum that a second one needs.
  server.clear_requests();
  // With a budget of 600 ms and a reply dropped after 300 ms, at most 300 ms remain. That is under
  // the 400 ms a second attempt needs, so only one request is sent.
  services.kb_upload = std::make_shared<kb::UploadTiming>(
      kb::UploadTiming{std::chrono::milliseconds(600), std::chrono::milliseconds(50), std::chrono::milliseconds(400)});
  // The table in use was built with the longer timings, so it is replaced for the new ones to
  // apply.
  table = application_table(services);
  server.route("POST", "/api/kb/upload", [](const fakes::RecordedRequest&) {
    auto r = fakes::Reply::dropped();
    r.delay = std::chrono::milliseconds(300);
    return r;
  });
  EXPECT_EQ(upload("a.md", "aGk=").error, "Нет связи с сервером. Проверьте интернет и повторите попытку.");
  EXPECT_EQ(server.requests_to("/api/kb/upload").size(), 1u);
}

// A reply with an error status is an answer from the server, so its detail is reported at once.
// Only a failed connection leads to a second attempt.
TEST_F(KbTest, ErrorStatusesAreNotRetried) {
  server.route("POST", "/api/kb/upload", [](const fakes::RecordedRequest&) {
    return fakes::Reply::json(413, R"({"detail":"Слишком большой файл"})");
  });
  EXPECT_EQ(upload("a.md", "aGk=").error, "Слишком большой файл");
  EXPECT_EQ(server.requests_to("/api/kb/upload").size(), 1u);
}

TEST_F(KbTest, StandInKeepsDocumentsPerProfile) {
  auto up = upload("notes.md", text::base64_encode("# Привет\nтекст"));
  ASSERT_TRUE(up.value) << up.error.value_or("");
  const std::string id = (*up.value)["doc_id"];
  auto list = call("kb_list", {{"profileId", "p1"}});
  ASSERT_TRUE(list.value);
  EXPECT_EQ((*list.value)["docs"].size(), 1u);
  EXPECT_EQ(call("kb_list", {{"profileId", "p2"}}).value->at("docs").size(), 0u);
  auto txt = call("kb_doc_text", {{"docId", id}, {"profileId", "p1"}});
  ASSERT_TRUE(txt.value);
  EXPECT_EQ(json::dump(*txt.value), R"({"doc_name":"notes.md","text":"# Привет\nтекст"})");
  auto usage = call("kb_usage", {{"profileId", "p1"}});
  ASSERT_TRUE(usage.value);
  // Usage is counted in bytes, not letters: 2 for "# ", 12 for the first word, 1 for the line
  // break and 10 for the second word make 25.
  EXPECT_EQ((*usage.value)["used_bytes"], std::string("# Привет\nтекст").size());
  ASSERT_TRUE(call("kb_delete", {{"docId", id}, {"profileId", "p1"}}).value);
  // The id is still well formed after the delete, so this text comes from the missing document and
  // not from the id check.
  EXPECT_EQ(call("kb_doc_text", {{"docId", id}, {"profileId", "p1"}}).error, "Документ не найден.");
}

}  // namespace
}  // namespace tulor::testing
