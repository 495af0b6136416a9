/*
 * Checks the two kinds of reply and their JSON forms. Reply puts code, data and message into a
 * JSON envelope sent with HTTP status 200, while RawReply sends its payload as the body, its code
 * as the real status and its message in a header. Both are built by chained With calls and written
 * by Emit, here into a Recorder that keeps what was sent. Emit reports a failed write or encoding
 * on stderr, so those tests capture that stream.
 */
#include "ziv/reply.h"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/json/parse.hpp>

#include "ziv/internal/i18n.h"
#include "ziv/support/recorder.h"

namespace ziv {
namespace {

using testing::Recorder;

TEST(ReplyEmit, WritesIndentedSortedEnvelope) {
  struct Case {
    const char* name;
    Reply reply;
    const char* body;
  };
  boost::json::object nested;
  // Inserted out of alphabetical order on purpose: the envelope's own members are sorted, but the
  // members of the data must stay as the caller placed them.
  nested["b"] = 1;
  nested["a"] = boost::json::array{1, "x"};
  // Empty data is still data: an empty list or text keeps the "data" member, and only a reply that
  // was given none omits it. Bytes travel as base64, an invalid UTF-8 byte becomes the replacement
  // character, and a whole double such as 3.0 is written as 3.
  const Case cases[] = {
      {"code only", Reply(200), "{\n    \"code\": 200\n}\n"},
      {"empty list is data", Reply(200).WithData(boost::json::array{}),
       "{\n    \"code\": 200,\n    \"data\": []\n}\n"},
      {"empty text is data", Reply(200).WithData(""), "{\n    \"code\": 200,\n    \"data\": \"\"\n}\n"},
      {"404 without message", Reply(404), "{\n    \"code\": 404\n}\n"},
      {"message rendered", Reply(400).WithHelp("bad %s (%d)", "page", 3),
       "{\n    \"code\": 400,\n    \"mesg\": \"bad page (3)\"\n}\n"},
      {"nested data keeps member order",
       Reply(200).WithData(nested).WithHelp("ok"),
       "{\n    \"code\": 200,\n    \"data\": {\n        \"b\": 1,\n        \"a\": [\n            1,\n"
       "            \"x\"\n        ]\n    },\n    \"mesg\": \"ok\"\n}\n"},
      {"bytes as base64", Reply(500).WithData(Bytes{"db down"}),
       "{\n    \"code\": 500,\n    \"data\": \"ZGIgZG93bg==\"\n}\n"},
      {"escapes", Reply(200).WithData("a\"b\\c\n\x01\xff"),
       "{\n    \"code\": 200,\n    \"data\": \"a\\\"b\\\\c\\n\\u0001\\ufffd\"\n}\n"},
      {"non-ascii text kept", Reply(200).WithHelp("每页"), "{\n    \"code\": 200,\n    \"mesg\": \"每页\"\n}\n"},
      {"doubles", Reply(200).WithData(boost::json::array{1.5, 3.0, 1e21, 1e-7, -0.25}),
       "{\n    \"code\": 200,\n    \"data\": [\n        1.5,\n        3,\n        1e+21,\n        1e-7,\n"
       "        -0.25\n    ]\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    c.reply.Emit(w);
    // The reply's code lives in the envelope, so even the 404 and 500 rows are sent with HTTP
    // status 200.
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(ReplyEmit, ReplacesEarlierHeaderValues) {
  Recorder w;
  // A value set earlier must be replaced, not joined by a second one, or the response would carry
  // two content types.
  w.Header().Add("Content-Type", "text/html");
  Reply(200).Emit(w);
  EXPECT_EQ(w.SentHeader().Values("Content-Type"), std::vector<std::string>{"application/json"});
}

TEST(ReplyEmit, ReportsWriteFailureOnStderr) {
  Recorder w;
  w.FailWrites();
  ::testing::internal::CaptureStderr();
  Reply(200).Emit(w);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ziv.Reply.Emit: write: broken pipe\n");
}

TEST(ReplyEmit, ReportsUnencodablePayload) {
  Recorder w;
  ::testing::internal::CaptureStderr();
  // JSON has no way to write NaN, so encoding fails.
  Reply(200).WithData(std::nan("")).Emit(w);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ziv.Reply.Emit: json: unsupported value: NaN\n");
  // Nothing reaches the body when encoding fails, so the client does not receive half a document.
  EXPECT_EQ(w.Body(), "");
}

TEST(RawReplyEmit, WritesStatusHeadersAndBody) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    // Without a type of its own, a raw reply is sent as plain text in the error rows and as a byte
    // stream in the success rows; a type given by the caller is kept.
    const char* contentType;
    // A message with non-ASCII characters or a line break is sent as base64, because a header
    // value cannot carry a line break: "a\nb" becomes "YQpi".
    const char* mesgHeader;  // nullptr: header absent
    // An error without a payload sends its message as the body, in the same encoded form as the
    // header. A payload takes precedence, and the message of a successful reply stays out of the
    // body.
    const char* body;
  };
  const Case cases[] = {
      {"error without payload", RawReply(500).WithHelp("disk full"), 500, "text/plain; charset=utf-8", "disk full",
       "disk full"},
      {"non-ascii message is base64", RawReply(400).WithHelp("缺少"), 400, "text/plain; charset=utf-8", "57y65bCR",
       "57y65bCR"},
      {"line break is base64", RawReply(404).WithHelp("a\nb"), 404, "text/plain; charset=utf-8", "YQpi", "YQpi"},
      {"text payload is bytes", RawReply(200).WithData("hello"), 200, "application/octet-stream", nullptr, "hello"},
      {"mime kept", RawReply(200).WithData("<b>").WithMimeType("text/html"), 200, "text/html", nullptr, "<b>"},
      {"success message not body", RawReply(201).WithData(Bytes{"x"}).WithHelp("made %d", 1), 201,
       "application/octet-stream", "made 1", "x"},
      {"error payload wins", RawReply(409).WithData("conflict body").WithHelp("conflict"), 409,
       "text/plain; charset=utf-8", "conflict", "conflict body"},
      {"nothing at all", RawReply(204), 204, "application/octet-stream", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    c.reply.Emit(w);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), c.contentType);
    EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
    // Compares presence in both directions, so a header that should be absent fails the test even
    // if its value is empty.
    EXPECT_EQ(w.SentHeader().Has("X-Ziv-Mesg"), c.mesgHeader != nullptr);
    if (c.mesgHeader) {
      EXPECT_EQ(w.SentHeader().Get("X-Ziv-Mesg"), c.mesgHeader);
    }
    EXPECT_EQ(w.Body(), c.body);
  }
}

TEST(RawReplyEmit, CopiesStream) {
  // Larger than the usual copy buffer, so a copy that stopped after its first block would show as
  // a short body.
  std::string big(100000, 'z');
  auto in = std::make_shared<std::istringstream>(big);
  Recorder w;
  RawReply(200).WithData(Stream(in)).Emit(w);
  EXPECT_EQ(w.Body(), big);
}

TEST(RawReplyEmit, ReportsWriteFailure) {
  Recorder w;
  w.FailWrites();
  ::testing::internal::CaptureStderr();
  RawReply(200).WithData("x").Emit(w);
  // The prefix differs from that of the envelope, which reports as ziv.Reply.Emit.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ziv.RawReply: write: broken pipe\n");
}

TEST(RawReply, RefusesPayloadsThatAreNotBytes) {
  // A number, a list, null and a boolean have no plain byte form. A JSON string does, which is why
  // the text payloads above are accepted.
  const boost::json::value bad[] = {42, boost::json::array{}, nullptr, true};
  for (const auto& v : bad) {
    SCOPED_TRACE(boost::json::serialize(v));
    try {
      // The refusal comes when the data is set, not later in Emit, so the mistake surfaces where
      // it is made.
      RawReply(200).WithData(v);
      ADD_FAILURE() << "no failure raised";
    } catch (const vow::Failure& f) {
      EXPECT_STREQ(f.what(), "data for raw Reply must be string, []byte or io.Reader");
    }
  }
  // Having no payload is fine, but passing the empty alternative explicitly is refused.
  EXPECT_THROW(RawReply(200).WithPayload(std::monostate{}), vow::Failure);
  // A reply that is not raw takes any value.
  EXPECT_NO_THROW(Reply(200).WithData(42));
}

TEST(ReplyReaders, MimeTypeAndRaw) {
  // The envelope is JSON whatever the caller asks for, so the given type has no effect.
  EXPECT_EQ(Reply(200).WithMimeType("text/html").MimeType(), "application/json");
  // The type stays empty until it is set; the default seen in the Emit tests is not visible here.
  EXPECT_EQ(RawReply(200).MimeType(), "");
  EXPECT_EQ(RawReply(200).WithMimeType("image/png").MimeType(), "image/png");
  EXPECT_FALSE(Reply(200).IsRaw());
  EXPECT_TRUE(RawReply(200).IsRaw());
}

TEST(ReplyMesg, FormatAlwaysApplied) {
  // The message is treated as a format even without arguments, so a literal percent sign must be
  // doubled.
  EXPECT_EQ(Reply(200).WithHelp("100%% sure").Mesg(), "100% sure");
  // A surplus argument is reported inside the text instead of raising a failure. A C++ int is
  // named int32 there.
  EXPECT_EQ(Reply(200).WithHelp("%d", 1, 2).Mesg(), "1%!(EXTRA int32=2)");
  // WithHelp replaces the argument list.
  EXPECT_EQ(Reply(200).WithHelp("%v", 1).WithHelp("%v").Mesg(), "%!v(MISSING)");
}

TEST(ReplyMesg, PrinterGroupsDigitsAndTranslates) {
  auto zh = Printer::For("zh-Hans");
  // The format has no translation, but the printer still groups the digits; without a printer, as
  // in the next line, they stay plain.
  EXPECT_EQ(Reply(200).WithHelp("%d rows", 12345).WithLocalizer(zh).Mesg(), "12,345 rows");
  EXPECT_EQ(Reply(200).WithHelp("%d rows", 12345).Mesg(), "12345 rows");
  EXPECT_EQ(Reply(400).WithHelp("missing required argument '%s'", "t").WithLocalizer(zh).Mesg(), "缺少必须参数't'");
}

TEST(ReplyError, CodeAndMessageOrReasonPhrase) {
  EXPECT_EQ(Reply(404).Error(), "HTTP/404 Not Found");
  EXPECT_EQ(Reply(404).WithHelp("no such record").Error(), "HTTP/404 no such record");
  // A code without a known reason phrase leaves that part empty, and the space after the number
  // remains.
  EXPECT_EQ(Reply(799).Error(), "HTTP/799 ");
  try {
    // A reply can be thrown and caught as std::exception, with what() giving the same text as
    // Error().
    throw Reply(403).WithHelp("forbidden %s", "x");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "HTTP/403 forbidden x");
  }
}

TEST(ReplyMarshal, CompactForms) {
  struct Case {
    const char* name;
    Reply reply;
    const char* json;
  };
  // A raw reply leaves its data out and marks itself with "raw", adding "mime" only when a type
  // was set. Members that are not set are omitted.
  const Case cases[] = {
      {"plain", Reply(200).WithData(boost::json::array{1, 2}).WithHelp("ok"),
       R"({"code":200,"data":[1,2],"mesg":"ok"})"},
      {"no data", Reply(401), R"({"code":401})"},
      {"raw", RawReply(500).WithData("ignored").WithHelp("boom").WithMimeType("text/csv"),
       R"({"code":500,"mesg":"boom","mime":"text/csv","raw":true})"},
      {"raw minimal", RawReply(200), R"({"code":200,"raw":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, err] = c.reply.MarshalJSON();
    EXPECT_FALSE(err);
    EXPECT_EQ(text, c.json);
    EXPECT_EQ(c.reply.String(), c.json);
  }
}

TEST(ReplyMarshal, StreamPayloadIsAnEncodingError) {
  Reply r(200);
  // A stream has no JSON form, so this payload can be stored but not marshalled.
  r.WithData(Stream(std::make_shared<std::istringstream>("x")));
  auto [text, err] = r.MarshalJSON();
  ASSERT_TRUE(err);
  EXPECT_EQ(text, "");
  // String returns only text, so it gives the error's text in place of the JSON.
  EXPECT_EQ(r.String(), err.Error());
}

TEST(ReplyUnmarshal, RoundTrip) {
  Reply in = Reply(404).WithData(boost::json::object{{"id", 7}, {"tags", boost::json::array{"a"}}}).WithHelp("no %s", "x");
  auto [text, err] = in.MarshalJSON();
  ASSERT_FALSE(err);
  // The starting code differs from the expected one, so a match below proves that it was read from
  // the text.
  Reply out(0);
  ASSERT_FALSE(out.UnmarshalJSON(text));
  EXPECT_EQ(out.Code(), 404);
  // The message travels already rendered: the format "no %s" and its argument do not survive, only
  // "no x".
  EXPECT_EQ(out.Mesg(), "no x");
  ASSERT_TRUE(std::holds_alternative<boost::json::value>(out.Data()));
  EXPECT_EQ(std::get<boost::json::value>(out.Data()), boost::json::parse(R"({"id":7,"tags":["a"]})"));
  // Marshalling the copy again must give the identical text, which also covers the order of the
  // members in the data.
  EXPECT_EQ(out.String(), text);
}

TEST(ReplyUnmarshal, Cases) {
  struct Case {
    const char* json;
    int code;         // expected code when no error
    const char* err;  // expected error text, nullptr for success
    bool hasData;
    const char* mesg;
  };
  // A fraction is cut off toward zero before the range is checked, so 2147483647.9 still fits an
  // int. 4294967496 is refused because its low 32 bits alone would read as 200. Data that is null
  // counts as no data, and a "mesg" that is not text is ignored.
  const Case cases[] = {
      {R"({"code":200.9})", 200, nullptr, false, "keep"},
      {R"({"code":-3.9,"data":[],"mesg":"m"})", -3, nullptr, true, "m"},
      {R"({"code":201,"data":null,"mesg":5})", 201, nullptr, false, "keep"},
      {R"({"data":1})", 0, "reply.Unmarshal: code missing or invalid", false, ""},
      {R"({"code":"200"})", 0, "reply.Unmarshal: code missing or invalid", false, ""},
      {R"({"code":null})", 0, "reply.Unmarshal: code missing or invalid", false, ""},
      // The code is an int: numbers outside it are refused, never wrapped into it.
      {R"({"code":2147483647.9})", 2147483647, nullptr, false, "keep"},
      {R"({"code":-2147483648})", -2147483648, nullptr, false, "keep"},
      {R"({"code":2147483648})", 0, "reply.Unmarshal: code missing or invalid", false, ""},
      {R"({"code":-2147483649})", 0, "reply.Unmarshal: code missing or invalid", false, ""},
      {R"({"code":4294967496})", 0, "reply.Unmarshal: code missing or invalid", false, ""},  // 2^32 + 200
      {R"({"code":9223372036854775807})", 0, "reply.Unmarshal: code missing or invalid", false, ""},
      {R"({"code":-9223372036854775808})", 0, "reply.Unmarshal: code missing or invalid", false, ""},
      {R"({"code":9223372036854775808})", 0, "reply.Unmarshal: code missing or invalid", false, ""},
      {R"({"code":-9223372036854775809})", 0, "reply.Unmarshal: code missing or invalid", false, ""},
      {R"({"code":18446744073709551416})", 0, "reply.Unmarshal: code missing or invalid", false, ""},  // 2^64 - 200
      {R"({"code":18446744073709551816})", 0, "reply.Unmarshal: code missing or invalid", false, ""},  // 2^64 + 200
      {R"({"code":1e300})", 0, "reply.Unmarshal: code missing or invalid", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Reply r(0);
    // Set beforehand so that rows with a missing or unusable "mesg" can show that the old message
    // stays.
    r.WithHelp("keep");
    ::testing::internal::CaptureStderr();
    vow::Err err = r.UnmarshalJSON(c.json);
    std::string report = ::testing::internal::GetCapturedStderr();
    if (c.err) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), c.err);
      // Only the start is compared, because the report on stderr may go on after the error text.
      EXPECT_EQ(report.rfind(c.err, 0), 0u) << report;
      continue;
    }
    ASSERT_FALSE(err) << err.Error();
    // A successful read must leave stderr silent.
    EXPECT_EQ(report, "");
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_EQ(r.HasData(), c.hasData);
    EXPECT_EQ(r.Mesg(), c.mesg);
  }
}

TEST(ReplyUnmarshal, ParseErrorIsReturned) {
  Reply r(7);
  ::testing::internal::CaptureStderr();
  // The text breaks off after the colon, so it is not valid JSON. The report on stderr is captured
  // only to be discarded.
  vow::Err err = r.UnmarshalJSON("{\"code\":");
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err);
  // A failed read leaves the reply's code as it was.
  EXPECT_EQ(r.Code(), 7);
}

TEST(MapReply, MembersPresentOnlyWhenSet) {
  // An empty message is left out, while an empty JSON text given as data is kept, as the next
  // check shows.
  EXPECT_EQ(boost::json::value(MapReply(200, std::monostate{}, "")), boost::json::parse(R"({"code":200})"));
  EXPECT_EQ(boost::json::value(MapReply(500, boost::json::value(""), "x")),
            boost::json::parse(R"({"code":500,"data":"","mesg":"x"})"));
}

TEST(Num, ConvertsNumbersAndRefusesOthers) {
  // Num returns a value and an error, and cuts fractions toward zero, so -3.9 gives -3 and not -4.
  EXPECT_EQ(Num<int>(boost::json::value(3.9)).first, 3);
  EXPECT_EQ(Num<int>(boost::json::value(-3.9)).first, -3);
  EXPECT_EQ(Num<long long>(boost::json::value(std::uint64_t{42})).first, 42);
  // The char types count as small integers here, not as characters.
  EXPECT_EQ(Num<int>(std::any(static_cast<signed char>(-5))).first, -5);
  EXPECT_EQ(Num<unsigned>(std::any(static_cast<unsigned char>(250))).first, 250u);
  EXPECT_EQ(Num<int>(std::any(2.7f)).first, 2);

  auto [v, err] = Num<int>(boost::json::value("12"));
  // On failure the value is zero, so the error must be looked at to tell it from a real 0.
  EXPECT_EQ(v, 0);
  // Types are named by width: a C++ int is 'int32' and a long long is 'int'. Numeric text such as
  // "12" is not converted.
  EXPECT_EQ(err.Error(), "Num: cannot cast 'string' into 'int32'");
  EXPECT_EQ(Num<long long>(std::any(std::string("x"))).second.Error(), "Num: cannot cast 'string' into 'int'");
  EXPECT_EQ(Num<long long>(std::any(true)).second.Error(), "Num: cannot cast 'bool' into 'int'");
  // An empty std::any is reported as '<nil>' and does not throw.
  EXPECT_EQ(Num<long long>(std::any()).second.Error(), "Num: cannot cast '<nil>' into 'int'");
}

}  // namespace
}  // namespace ziv
