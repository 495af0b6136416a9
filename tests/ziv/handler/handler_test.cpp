/*
 * Checks how a handler runs its chain of actions and turns the outcome into an answer. Most tests
 * build a Handler, pass it to Served, and compare the recorded response, the returned Reply and
 * the text on standard error. An action can pass the bag on, return a reply or an error, answer by
 * itself, or raise; missing actions and a 501 reply lead to a mock made from the first sample.
 * Ordinary replies carry their code inside a JSON envelope under HTTP status 200, while raw ones
 * use the HTTP status itself. The remaining tests cover panic reporting, argument validation and
 * the builders.
 */
#include "ziv/handler/handler.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/http.h"
#include "vow/bytes.h"
#include "ziv/internal/i18n.h"
#include "ziv/internal/panic.h"
#include "ziv/support/recorder.h"

namespace ziv::handler {
namespace {

using testing::Recorder;

// Runs a handler's chain the way the dispatcher does: a pooled bag with the request's
// printer, the chain, and the request guard for anything raised.
struct Served {
  Recorder w;
  // Empty when an action wrote the answer itself.
  std::optional<Reply> reply;
  std::string stderrText;

  // The whole run happens in the constructor, so each test just reads the fields afterwards.
  // Standard error is captured around both Exec and Recover, as the report of a raised failure is
  // written during recovery. The capture has to end before the next Served, because GoogleTest
  // allows one at a time.
  Served(const Handler& h, PrinterPtr printer = nullptr) {
    platform::Request req;
    req.method = h.Method();
    arg::ArgsPtr bag = arg::Acquire();
    bag->WithLocalizer(printer);
    ::testing::internal::CaptureStderr();
    try {
      reply = h.Exec(*bag, w, req);
    } catch (...) {
      // A raised failure also yields a reply, so tests read the outcome from the same field
      // whether the chain returned or threw.
      reply = h.Recover(w, std::current_exception(), printer);
    }
    stderrText = ::testing::internal::GetCapturedStderr();
  }

  // Throws when the body is not JSON, which fails the calling test.
  boost::json::value Body() const { return boost::json::parse(w.Body()); }
};

TEST(Exec, NoActionsNoSamplesAnswers501) {
  Served run(GET());
  EXPECT_EQ(run.w.Status(), 200);
  // The 501 is in the envelope only. The exact text also fixes the four-space indent, the key
  // order and the closing newline.
  EXPECT_EQ(run.w.Body(), "{\n    \"code\": 501,\n    \"mesg\": \"Not Implemented\"\n}\n");
  ASSERT_TRUE(run.reply);
  EXPECT_EQ(run.reply->Code(), 501);
}

TEST(Exec, NoActionsServesFirstSampleAsMock) {
  struct Case {
    const char* name;
    Handler handler;
    PrinterPtr printer;
    const char* body;
  };
  // The note follows the sample's own message in parentheses, or stands alone when there is none.
  // Arguments are filled in first, so "%d items" with 3 gives "3 items (Mock data...)". The first
  // case also lists a 404 sample, which must not be used.
  const Case cases[] = {
      {"sample with message",
       GET().WithReplySpec(Reply(200).WithData(boost::json::object{}).WithHelp("ok"), Reply(404)), nullptr,
       R"json({"code":200,"data":{},"mesg":"ok (Mock data. Backend not implemented)"})json"},
      {"sample without message", GET().WithReplySpec(Reply(201).WithData(boost::json::array{1})), nullptr,
       R"json({"code":201,"data":[1],"mesg":"Mock data. Backend not implemented"})json"},
      {"sample message rendered with its arguments", GET().WithReplySpec(Reply(200).WithHelp("%d items", 3)),
       nullptr, R"json({"code":200,"mesg":"3 items (Mock data. Backend not implemented)"})json"},
      {"note in the request's language", GET().WithReplySpec(Reply(200).WithHelp("ok")),
       Printer::For("zh-Hans"), R"json({"code":200,"mesg":"ok (这是模拟数据，后端接口未实现)"})json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served run(c.handler, c.printer);
    EXPECT_EQ(run.Body(), boost::json::parse(c.body));
  }
}

TEST(Exec, RawSampleMock) {
  Served run(GET().WithReplySpec(RawReply(200).WithData("pdf bytes").WithMimeType("application/pdf").WithHelp("file")));
  EXPECT_EQ(run.w.Status(), 200);
  EXPECT_EQ(run.w.Body(), "pdf bytes");
  // The mock carries the sample's code, payload and message; the content type is the
  // default one of a raw reply.
  EXPECT_EQ(run.w.SentHeader().Get("Content-Type"), "application/octet-stream");
  // A raw body has no envelope to hold the message, so it travels in a header.
  EXPECT_EQ(run.w.SentHeader().Get("X-Ziv-Mesg"), "file (Mock data. Backend not implemented)");
}

TEST(Exec, RawHandlerAnswers501Raw) {
  Served run(GET().WithRawReplies());
  // Unlike the enveloped answer to a handler without actions, the 501 here is the real HTTP status
  // and the body is plain text.
  EXPECT_EQ(run.w.Status(), 501);
  EXPECT_EQ(run.w.Body(), "Not Implemented");
  EXPECT_EQ(run.w.SentHeader().Get("X-Ziv-Mesg"), "Not Implemented");
}

TEST(Exec, ActionResults) {
  struct Case {
    const char* name;
    Handler handler;
    const char* body;  // the JSON envelope written
    int code;          // the returned reply's code; 0 for none
  };
  // Returning a pointer to the bag tells the chain to go on to the next action with that bag.
  auto enrich = [](Args& a, platform::ResponseWriter&, platform::Request&) -> ActionResult {
    return &a.WithContext("user", std::string("ann"));
  };
  auto greet = [](Args& a, platform::ResponseWriter&, platform::Request&) -> ActionResult {
    // The value was stored as "user" and is read as "USER", so context names must match without
    // regard to case. A missing value or a wrong type would leave a null pointer to dereference
    // here.
    return Reply(200).WithData(*a.ContextAs<std::string>("USER"));
  };
  // The code column is the returned reply's code, which can differ from the one in the body: in
  // the last case the client sees the sample's 200 while the reply keeps 501. The error text ends
  // in a percent sign to show that it is not taken for a format. A chain whose last action still
  // returns the bag has no answer, and that is a 500 of its own.
  const Case cases[] = {
      {"bag then reply", GET().WithActions(enrich, greet), R"json({"code":200,"data":"ann"})json", 200},
      {"error value",
       GET().WithActions([](Args&, platform::ResponseWriter&, platform::Request&) -> ActionResult {
         return vow::Err::New("db down 100%");
       }),
       R"json({"code":500,"mesg":"db down 100%"})json", 500},
      {"chain runs out", GET().WithActions(enrich, enrich), R"json({"code":500,"mesg":"action chain broken"})json", 500},
      {"reply stops the chain",
       GET().WithActions(
           [](Args&, platform::ResponseWriter&, platform::Request&) -> ActionResult { return Reply(404); },
           [](Args&, platform::ResponseWriter&, platform::Request&) -> ActionResult {
             ADD_FAILURE() << "chain went on after a reply";
             return Nothing{};
           }),
       R"json({"code":404})json", 404},
      {"returned 501 goes through the mock",
       GET()
           .WithReplySpec(Reply(200).WithHelp("sample"))
           .WithActions([](Args&, platform::ResponseWriter&, platform::Request&) -> ActionResult {
             return Reply(501).WithHelp("later");
           }),
       R"json({"code":200,"mesg":"sample (Mock data. Backend not implemented)"})json", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served run(c.handler);
    EXPECT_EQ(run.w.Status(), 200);
    EXPECT_EQ(run.Body(), boost::json::parse(c.body));
    ASSERT_TRUE(run.reply);
    EXPECT_EQ(run.reply->Code(), c.code);
    // Errors that are returned, unlike those that are raised, leave no report on standard error.
    EXPECT_EQ(run.stderrText, "");
  }
}

TEST(Exec, NothingMeansTheActionAnswered) {
  // An empty vow::Err means no error, so it must act just like Nothing and not become a 500 reply.
  for (ActionResult result : {ActionResult(Nothing{}), ActionResult(vow::Err())}) {
    Served run(GET().WithActions([result](Args&, platform::ResponseWriter& w, platform::Request&) -> ActionResult {
      w.WriteHeader(202);
      w.Write("done");
      return result;
    }));
    // No reply comes back and nothing is added to what the action wrote, so status 202 and the
    // body "done" stand.
    EXPECT_FALSE(run.reply);
    EXPECT_EQ(run.w.Status(), 202);
    EXPECT_EQ(run.w.Body(), "done");
  }
}

TEST(Exec, ReturnedReplyGetsTheBagsPrinter) {
  Served run(GET().WithActions([](Args&, platform::ResponseWriter&, platform::Request&) -> ActionResult {
            return Reply(400).WithHelp("missing required argument '%s'", "t").WithData(12345);
          }),
          Printer::For("zh-Hans"));
  // The action gave its reply no language. The template is translated before 't' is put in, so the
  // lookup works whatever the argument, and the data is left as it was.
  EXPECT_EQ(run.Body(), boost::json::parse(R"json({"code":400,"data":12345,"mesg":"缺少必须参数't'"})json"));
  ASSERT_TRUE(run.reply);
  EXPECT_NE(run.reply->Localizer(), nullptr);
}

TEST(Exec, InvalidActionResultBecomesTechnicalIssue) {
  // The lambda returns a plain int, which ActionResult can hold but the chain does not accept. The
  // failure names the type as int32.
  Served run(GET().WithActions([](Args&, platform::ResponseWriter&, platform::Request&) -> ActionResult { return 42; }));
  EXPECT_EQ(run.w.Status(), 200);
  std::string data = vow::Base64Std("invalid action reply 'int32'");
  // The client gets a general message, with the specific one in Base64 under "data".
  EXPECT_EQ(run.w.Body(), "{\n    \"code\": 500,\n    \"data\": \"" + data +
                              "\",\n    \"mesg\": \"Request failed due to a technical issue. Please retry later or "
                              "contact support.\"\n}\n");
  // rfind with position 0 can match only at the start, so this tests for a prefix: the message
  // must be the first line, whatever trace follows.
  EXPECT_EQ(run.stderrText.rfind("invalid action reply 'int32'\n", 0), 0u) << run.stderrText;
}

TEST(Exec, RaisedReplyIsTheAnswer) {
  Served run(GET().WithActions([](Args&, platform::ResponseWriter&, platform::Request&) -> ActionResult {
    throw Reply(403).WithHelp("forbidden");
  }));
  EXPECT_EQ(run.Body(), boost::json::parse(R"json({"code":403,"mesg":"forbidden"})json"));
  ASSERT_TRUE(run.reply);
  EXPECT_EQ(run.reply->Code(), 403);
  // A thrown Reply is a way to answer and not a failure, so nothing is logged for it.
  EXPECT_EQ(run.stderrText, "");
}

// A named function of its own, so that the test can look for it in the innermost frame of the
// trace.
void failingQuery() { vow::Assert(false, "query failed: %s", "db down"); }

TEST(Exec, FailedAssertionIsReportedWithItsTrace) {
  Served run(GET().WithActions([](Args&, platform::ResponseWriter&, platform::Request&) -> ActionResult {
    failingQuery();
    return Nothing{};
  }));
  auto body = run.Body().as_object();
  EXPECT_EQ(body.at("code"), 500);
  EXPECT_EQ(body.at("mesg"), boost::json::value(kTechnicalIssue));
  EXPECT_EQ(body.at("data"), boost::json::value(vow::Base64Std("query failed: db down")));

  // Message line, then "- (file:line) function" lines, innermost first.
  const std::string& err = run.stderrText;
  ASSERT_EQ(err.rfind("query failed: db down\n- (", 0), 0u) << err;
  // Cuts out the second line of the report, the first frame after the message. It must name this
  // file and the function that failed, not the assertion helper.
  std::string firstFrame = err.substr(err.find('\n') + 1);
  firstFrame = firstFrame.substr(0, firstFrame.find('\n'));
  EXPECT_NE(firstFrame.find("handler_test.cpp:"), std::string::npos) << err;
  EXPECT_NE(firstFrame.find("failingQuery"), std::string::npos) << err;
  // Frames from system headers must be left out of the trace.
  EXPECT_EQ(err.find("(/usr/include/"), std::string::npos) << err;
  size_t lines = 0;
  // Counts the frames by the line break and "- (" that begin each one. Stepping p forward by one
  // keeps find from returning the same match forever.
  for (size_t p = 0; (p = err.find("\n- (", p)) != std::string::npos; ++p) ++lines;
  EXPECT_GE(lines, 2u) << err;
}

TEST(HandlePanic, ReportsThroughLogPanicAndCustomHandler) {
  std::vector<std::pair<std::string, size_t>> reports;
  auto saved = LogPanic;
  LogPanic = [&](std::string_view m, const std::vector<std::string>& trace) { reports.emplace_back(m, trace.size()); };
  Handler h = GET().WithPanicHandler([](platform::ResponseWriter& w, const std::exception_ptr&) {
    Reply r(503);
    r.Emit(w);
    return r;
  });
  Recorder w;
  // The raised value is a bare std::string and no std::exception, and its text must still reach
  // the report.
  Reply r = h.HandlePanic(w, std::make_exception_ptr(std::string("raised text")));
  // Put back before the checks, since a failing ASSERT returns from the test at once and would
  // leave the hook pointing at a dead vector.
  LogPanic = saved;
  EXPECT_EQ(r.Code(), 503);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "raised text");
  EXPECT_EQ(w.Body(), "{\n    \"code\": 503\n}\n");
}

TEST(ApiPanicHandler, LanguageFromContentLanguage) {
  struct Case {
    const char* contentLanguage;
    const char* mesg;
  };
  const Case cases[] = {
      {"zh-Hans", "请求因技术问题失败。请稍后再试或联系支持。"},
      {"en", "Request failed due to a technical issue. Please retry later or contact support."},
      {"", "Request failed due to a technical issue. Please retry later or contact support."},
      {"!!bad", "Request failed due to a technical issue. Please retry later or contact support."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentLanguage);
    Recorder w;
    // The handler is given no printer, so the language has to come from the header already set on
    // the response. An empty or malformed tag falls back to English.
    w.Header().Set("Content-Language", c.contentLanguage);
    Reply r = ApiPanicHandler(w, std::make_exception_ptr(vow::Failure("boom")));
    EXPECT_EQ(r.Code(), 500);
    EXPECT_EQ(r.Mesg(), c.mesg);
    auto body = boost::json::parse(w.Body()).as_object();
    EXPECT_EQ(body.at("mesg"), boost::json::value(c.mesg));
    // This is "boom" in Base64.
    EXPECT_EQ(body.at("data"), boost::json::value("Ym9vbQ=="));
  }
}

TEST(WithParams, DuplicateNameRaises) {
  try {
    // The second name becomes "page" once trimmed and put in lower case, so the two clash although
    // their types and spelling differ.
    GET().WithParams(param::New<arg::Int>("page"), param::New<std::string>(" Page "));
    ADD_FAILURE() << "no failure raised";
  } catch (const vow::Failure& f) {
    EXPECT_STREQ(f.what(), "duplicated param: page");
  }
}

TEST(ValidateArgs, FillsTheBagAndKeepsExtras) {
  Handler h = GET().WithParams(param::New<arg::Int>("page").WithDefault(1), param::New<std::string>("t").IsRequired(),
                               param::New<bool>("all"));
  arg::ArgsPtr bag = arg::Acquire();
  // "page" is not sent and takes its default of 1, while "all" has no default and stays absent
  // from the bag instead of becoming false. The undeclared "foo" is kept as an extra with both of
  // its values.
  auto messages = h.ValidateArgs(arg::RawArgs{{"t", {"tok"}}, {"foo", {"bar", "baz"}}}, *bag);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(arg::Get<arg::Int>(*bag, "page"), 1);
  EXPECT_EQ(arg::Get<std::string>(*bag, "t"), "tok");
  EXPECT_FALSE(bag->Has("all"));
  EXPECT_EQ(bag->Extras(), (arg::RawArgs{{"foo", {"bar", "baz"}}}));
  // The text form merges declared arguments and extras in name order, each as a list even when it
  // holds one value.
  EXPECT_EQ(bag->String(), R"json({"foo":["bar","baz"],"page":[1],"t":["tok"]})json");
}

TEST(ValidateArgs, FirstFailingParameterStops) {
  Handler h = GET().WithParams(param::New<std::string>("t").IsRequired(),
                               param::New<arg::Int>("limit").WithCheckers(param::ValueBetween(1, 100)));
  arg::ArgsPtr bag = arg::Acquire();
  // "t" passes and then "limit" fails, as 500 is above 100. The extras stay empty although "foo"
  // was sent, so they are not filled in when a parameter fails.
  auto messages = h.ValidateArgs(arg::RawArgs{{"limit", {"500"}}, {"t", {"x"}}, {"foo", {"1"}}}, *bag);
  ASSERT_EQ(messages.size(), 2u);
  // A message keeps its template and arguments apart, so the text has to be formatted before it
  // can be compared.
  EXPECT_EQ(vow::Format(messages[1].Text, messages[1].Args), "value (500) greater than max (100) (arg: limit)");
  EXPECT_TRUE(bag->Extras().empty());
  EXPECT_FALSE(bag->Has("limit"));
}

TEST(HandlerReaders, BuildersAndHelp) {
  Handler h = POST().WithHelp("  Lists %d things\n\n  more").IsHidden().WithTags({{"c", {"t"}}});
  EXPECT_EQ(h.Method(), "POST");
  EXPECT_TRUE(h.Hidden());
  EXPECT_FALSE(h.IsRaw());
  EXPECT_EQ(h.Tags().at("c"), std::vector<std::string>{"t"});
  // The help text is split into lines, each trimmed and empty ones dropped. No argument was given
  // for %d, and the gap is marked in the text instead of raising an error.
  EXPECT_EQ(h.Help(nullptr), (std::vector<std::string>{"Lists %!d(MISSING) things", "more"}));
  EXPECT_EQ(New("*").Method(), "*");
  EXPECT_EQ(DELETE().Method(), "DELETE");
  EXPECT_FALSE(GET().Hidden());
}

}  // namespace
}  // namespace ziv::handler
