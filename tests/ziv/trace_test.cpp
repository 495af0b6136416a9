/*
 * Checks how a trace context is filled from a traceparent header or from fresh ids, how it is
 * written back as text, and how it lives with a request. The first tests work on a bare context;
 * the Sessions tests go through ApiOnEnter, which attaches one to the request, and ApiOnExit,
 * which runs the hook and detaches it. Contexts are pooled, so a pointer from ApiOnEnter describes
 * its request only until the matching exit. The exit hook is shared by the whole process, so a
 * test that sets it must clear it.
 */
#include "ziv/trace.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "ziv/sessions.h"

namespace {

// The length is compared first, so an empty id fails for 16 or 32. Uppercase digits fail too.
bool isLowerHex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(TraceContext, IncomingHeaderKeptOrReplaced) {
  const std::string kId = "4bf92f3577b34da6a3ce929d0e0e4736";
  // In the kept rows the default differs from the header's flags, so the result shows which was
  // used: header 00 with default 1 must give 0. A rejected header must give the default instead.
  struct Row {
    const char* header;
    uint8_t defaultFlags;
    bool kept;
    uint8_t flags;
  } rows[] = {
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01", 0, true, 1},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", 1, true, 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-ff", 0, true, 0xff},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", 0, false, 0},
      {" 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", 1, false, 1},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01 ", 0, false, 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b-01", 0, false, 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e473g-00f067aa0ba902b7-01", 0, false, 0},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", 0, false, 0},
      {"", 1, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.header);
    ziv::TraceContext tc;
    ziv::initTraceContext(tc, row.header, row.defaultFlags);
    EXPECT_TRUE(isLowerHex(tc.SpanId, 16)) << tc.SpanId;
    EXPECT_EQ(tc.Flags, row.flags);
    if (row.kept) {
      EXPECT_EQ(tc.TraceId, kId);
      EXPECT_EQ(tc.ParentSpanId, "00f067aa0ba902b7");
    } else {
      EXPECT_TRUE(isLowerHex(tc.TraceId, 32)) << tc.TraceId;
      // A rejected header must not leak its trace id, even where only the version or a space is
      // wrong.
      EXPECT_NE(tc.TraceId, kId);
      EXPECT_EQ(tc.ParentSpanId, "");
    }
  }
}

TEST(TraceContext, TraceparentText) {
  ziv::TraceContext tc;
  tc.TraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
  tc.SpanId = "00f067aa0ba902b7";
  tc.Flags = 1;
  EXPECT_EQ(tc.Traceparent(), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  tc.Flags = 0;
  EXPECT_EQ(tc.Traceparent(), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  // 0xab has more than the lowest bit set, so the whole byte must appear, as two lowercase digits.
  tc.Flags = 0xab;
  EXPECT_EQ(tc.Traceparent(), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-ab");
}

TEST(TraceContext, IdsAreFreshEachTime) {
  std::set<std::string> spans, traces;
  for (int i = 0; i < 200; ++i) {
    ziv::TraceContext tc;
    ziv::initTraceContext(tc, "", 0);
    spans.insert(tc.SpanId);
    traces.insert(tc.TraceId);
  }
  // A set drops duplicates, so 200 entries mean that no id came twice.
  EXPECT_EQ(spans.size(), 200u);
  EXPECT_EQ(traces.size(), 200u);
}

// No header is added, so Flags comes from the method alone. Lowercase "get" gets 1, as the match
// is case-sensitive.
TEST(Sessions, DefaultFlagsByMethod) {
  struct Row {
    const char* method;
    uint8_t flags;
  } rows[] = {{"GET", 0}, {"HEAD", 0}, {"POST", 1}, {"DELETE", 1}, {"get", 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    platform::Request r;
    r.method = row.method;
    ziv::TraceContext* tc = ziv::ApiOnEnter(r, "/api/x");
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->Flags, row.flags);
    EXPECT_EQ(tc->Route, "/api/x");
    EXPECT_GT(tc->StartTime, 0);
    ziv::ApiOnExit(r, nullptr);
  }
}

TEST(Sessions, HeaderNameMatchesInAnyCase) {
  platform::Request r;
  r.method = "GET";
  r.header.Add("TRACEPARENT", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  ziv::TraceContext* tc = ziv::ApiOnEnter(r, "/");
  EXPECT_EQ(tc->TraceId, "4bf92f3577b34da6a3ce929d0e0e4736");
  // GET defaults to 0, so 1 can only have come from the header.
  EXPECT_EQ(tc->Flags, 1);
  ziv::ApiOnExit(r, nullptr);
}

TEST(Sessions, AttachedUntilExitThenRecycledClean) {
  platform::Request r;
  r.method = "POST";
  r.header.Add("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  EXPECT_EQ(ziv::GetTraceContext(r), nullptr);
  ziv::TraceContext* tc = ziv::ApiOnEnter(r, "/api/log/{id}");
  EXPECT_EQ(ziv::GetTraceContext(r), tc);
  tc->Prop("k", "v");
  tc->Index("i", "j");
  ziv::ApiOnExit(r, nullptr);
  EXPECT_EQ(ziv::GetTraceContext(r), nullptr);
  ziv::ApiOnExit(r, nullptr);  // a second exit finds nothing to close

  // The pool hands the same object back, emptied.
  bool seenRecycled = false;
  // Each probe exits before the next enters, giving the pool several chances to return the first
  // object. After its exit, tc serves only for comparing addresses.
  for (int i = 0; i < 4 && !seenRecycled; ++i) {
    platform::Request probe;
    probe.method = "GET";
    ziv::TraceContext* again = ziv::ApiOnEnter(probe, "/other");
    if (again == tc) {
      seenRecycled = true;
      EXPECT_TRUE(again->Props.empty());
      EXPECT_TRUE(again->Indexes.empty());
      EXPECT_EQ(again->ParentSpanId, "");
      EXPECT_NE(again->TraceId, "4bf92f3577b34da6a3ce929d0e0e4736");
      EXPECT_EQ(again->Route, "/other");
      EXPECT_EQ(again->EndTime, 0);
      EXPECT_EQ(again->Args, nullptr);
    }
    ziv::ApiOnExit(probe, nullptr);
  }
  EXPECT_TRUE(seenRecycled);
}

TEST(Sessions, ExitHookSeesFinishedContextAndMayRaise) {
  int calls = 0;
  std::string seenTrace;
  int64_t start = 0, end = 0;
  ziv::SetExitHook([&](platform::Request&, ziv::TraceContext& tc) {
    ++calls;
    seenTrace = tc.TraceId;
    start = tc.StartTime;
    end = tc.EndTime;
    throw std::runtime_error("hook failed");
  });
  platform::Request r;
  r.method = "GET";
  ziv::TraceContext* tc = ziv::ApiOnEnter(r, "/x");
  // Copied now, because the exit recycles the context.
  std::string trace = tc->TraceId;
  EXPECT_THROW(ziv::ApiOnExit(r, nullptr), std::runtime_error);
  // The hook refers to this test's locals, so it must be gone before they are.
  ziv::SetExitHook(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenTrace, trace);
  // Equality is allowed, since both times may fall in one clock tick.
  EXPECT_GE(end, start);
  EXPECT_EQ(ziv::GetTraceContext(r), nullptr);  // recycled although the hook raised
}

}  // namespace
