/*
 * Builds replies and sends them in one of two shapes: a JSON envelope holding code, data and mesg,
 * or raw bytes or a stream with the code as the HTTP status. RawReply sets the raw flag before a
 * payload is given, because WithPayload checks the payload by it and Emit picks its path by it.
 * jsonForm feeds Emit's envelope, MarshalJSON and String, and UnmarshalJSON reads an envelope
 * back. The message is formatted on each call of Mesg, so the printer may be set after the
 * message.
 */
#include "ziv/reply.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/http.h"
#include "vow/bytes.h"
#include "ziv/internal/i18n.h"
#include "ziv/internal/json.h"
#include "ziv/internal/utils.h"

namespace ziv {

namespace {

constexpr std::string_view kRawDataError = "data for raw Reply must be string, []byte or io.Reader";

// The JSON form of a payload; nothing for an absent one. Raises for a stream.
std::optional<boost::json::value> jsonOf(const Payload& data) {
  struct V {
    std::optional<boost::json::value> operator()(const std::monostate&) const { return std::nullopt; }
    std::optional<boost::json::value> operator()(const boost::json::value& v) const { return v; }
    std::optional<boost::json::value> operator()(const Bytes& b) const {
      return boost::json::value(vow::Base64Std(b.bytes));
    }
    std::optional<boost::json::value> operator()(const Stream&) const {
      throw vow::Failure("json: unsupported type: io.Reader");
    }
  };
  return std::visit(V{}, data);
}

// Describes a raw reply without its payload, so a stream is neither read nor refused when the
// reply is marshalled.
boost::json::object rawForm(const Reply& r) {
  boost::json::object o;
  o["code"] = r.Code();
  if (std::string m = r.Mesg(); !m.empty()) o["mesg"] = m;
  if (std::string mime = r.IsRaw() ? r.MimeType() : std::string(); !mime.empty()) o["mime"] = mime;
  o["raw"] = true;
  return o;
}

boost::json::value jsonForm(const Reply& r) {
  if (r.IsRaw()) return rawForm(r);
  return MapReply(r.Code(), r.Data(), r.Mesg());
}

// An envelope's code, its fraction cut toward zero; nothing when it lies outside int,
// where a narrowing cast would wrap it (2^32 + 200 would read as 200, a success).
std::optional<int> codeOf(const boost::json::value& v) {
  constexpr auto kMin = std::numeric_limits<int>::min();
  constexpr auto kMax = std::numeric_limits<int>::max();
  if (const auto* i = v.if_int64()) {
    if (*i >= kMin && *i <= kMax) return static_cast<int>(*i);
  } else if (const auto* u = v.if_uint64()) {
    if (*u <= static_cast<uint64_t>(kMax)) return static_cast<int>(*u);
  } else if (const auto* d = v.if_double()) {
    // 200.9 becomes 200; NaN fails the range test and gives nothing.
    const double t = std::trunc(*d);
    if (t >= kMin && t <= kMax) return static_cast<int>(t);
  }
  return std::nullopt;
}

}  // namespace

Reply RawReply(int code) {
  Reply r(code);
  r.raw_ = true;
  return r;
}

Reply& Reply::WithPayload(Payload data) & {
  if (raw_) {
    if (auto* v = std::get_if<boost::json::value>(&data)) {
      if (!v->is_string()) throw vow::Failure(std::string(kRawDataError));
      // The string is copied into Bytes before the assignment destroys the value v points to.
      data = Bytes{std::string(v->get_string())};
    } else if (std::holds_alternative<std::monostate>(data)) {
      throw vow::Failure(std::string(kRawDataError));
    } else if (auto* s = std::get_if<Stream>(&data); s && !*s) {
      throw vow::Failure(std::string(kRawDataError));
    }
  }
  // Reached only after the checks, so a refused payload leaves the earlier one in place.
  data_ = std::move(data);
  return *this;
}

Reply& Reply::WithHelpArgs(std::string mesg, std::vector<vow::Arg> args) & {
  mesg_ = std::move(mesg);
  marg_ = std::move(args);
  return *this;
}

Reply& Reply::WithMimeType(std::string mime) & {
  mime_ = std::move(mime);
  return *this;
}

Reply& Reply::WithLocalizer(PrinterPtr printer) & {
  fmt_ = std::move(printer);
  return *this;
}

std::string Reply::MimeType() const {
  // May be empty: Emit then chooses a default type from the code.
  if (raw_) return mime_;
  return "application/json";
}

std::string Reply::Mesg() const {
  if (fmt_) return fmt_->Sprintf(mesg_, marg_);
  return vow::Format(mesg_, marg_);
}

void Reply::Emit(platform::ResponseWriter& w) const {
  if (!raw_) {
    try {
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      // The whole envelope is built before the Write, so a payload that has no JSON form, such as
      // a stream, ends in the log and no part of a body goes out.
      std::string body = internal::WriteJSON(jsonForm(*this), internal::JsonLayout::kIndent);
      body += '\n';
      w.Write(body);
    } catch (const std::exception& e) {
      vow::Log("ziv.Reply.Emit: %s", e.what());
    }
    return;
  }

  std::string mime = mime_;
  if (mime.empty()) mime = code_ < 400 ? "application/octet-stream" : "text/plain; charset=utf-8";
  w.Header().Set("Content-Type", mime);
  const Payload* body = &data_;
  Payload fallback;
  if (std::string m = Mesg(); !m.empty()) {
    // A message with other characters goes into the header as Base64, and so does the fallback
    // body made from it.
    if (!internal::IsPrintableASCII(m)) m = vow::Base64Std(m);
    // An error without a payload shows its message as the body too. The copy must be made before m
    // is moved into the header below.
    if (code_ >= 400 && !HasData()) {
      fallback = Bytes{m};
      body = &fallback;
    }
    w.Header().Set("X-Ziv-Mesg", std::move(m));
  }
  w.Header().Set("X-Content-Type-Options", "nosniff");
  try {
    w.WriteHeader(code_);
    if (auto* b = std::get_if<Bytes>(body)) {
      if (!b->bytes.empty()) w.Write(b->bytes);
    } else if (auto* s = std::get_if<Stream>(body); s && *s) {
      char buf[32 * 1024];
      std::istream& in = **s;
      // A short last read sets the eof and fail bits but still delivers gcount() bytes, so they
      // are written before the next test: 70000 bytes go out as 32768, 32768 and 4464. The stream
      // isn't rewound afterwards.
      while (in) {
        in.read(buf, sizeof buf);
        std::streamsize n = in.gcount();
        if (n > 0) w.Write(std::string_view(buf, static_cast<size_t>(n)));
      }
      // The end of input sets the fail bit as well, so bad() is what tells a read error apart.
      // WriteHeader has already run by then, so the failure can't change the status and is only
      // logged.
      if (in.bad()) throw vow::Failure("read error on reply stream");
    }
  } catch (const std::exception& e) {
    vow::Log("ziv.RawReply: %s", e.what());
  }
}

std::pair<std::string, vow::Err> Reply::MarshalJSON() const {
  try {
    return {internal::WriteJSON(jsonForm(*this), internal::JsonLayout::kCompact), {}};
  } catch (const std::exception&) {
    return {std::string(), vow::Current()};
  }
}

vow::Err Reply::UnmarshalJSON(std::string_view text) {
  return vow::Catch([&] {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    vow::Assert(ec);
    vow::Assert(v.is_object(), "json: cannot unmarshal %s into an object",
                detail::jsonTypeName(v));
    const auto& o = v.get_object();
    const auto* code = o.if_contains("code");
    const std::optional<int> c = code != nullptr ? codeOf(*code) : std::nullopt;
    // Checked before a field changes, so a text that doesn't parse or has no usable code leaves
    // the reply as it was.
    vow::Assert(c.has_value(), "reply.Unmarshal: code missing or invalid");
    code_ = *c;
    const auto* data = o.if_contains("data");
    // A null counts as absent: {"code":200,"data":null} leaves the reply without data.
    if (data != nullptr && !data->is_null()) data_ = *data;
    else data_ = std::monostate{};
    if (const auto* m = o.if_contains("mesg"); m != nullptr && m->is_string()) {
      mesg_ = std::string(m->get_string());
    }
  });
}

std::string Reply::Error() const {
  std::string m = Mesg();
  if (m.empty()) m = std::string(platform::StatusText(code_));
  return vow::Sprintf("HTTP/%d %s", code_, m);
}

std::string Reply::String() const {
  auto [text, err] = MarshalJSON();
  if (err) return err.Error();
  return text;
}

const char* Reply::what() const noexcept {
  try {
    // what_ owns the characters behind the returned pointer, which holds until the next call or
    // the end of the reply.
    what_ = Error();
  } catch (...) {
    // Formatting may raise, which must not leave a noexcept function; this text does without the
    // formatter and the printer.
    what_ = "HTTP/" + std::to_string(code_);
  }
  return what_.c_str();
}

boost::json::object MapReply(long long code, const Payload& data, std::string_view mesg) {
  boost::json::object o;
  o["code"] = code;
  // Absent data leaves the field out, while a payload that is a JSON null is written as "data":
  // null.
  if (auto v = jsonOf(data)) o["data"] = std::move(*v);
  if (!mesg.empty()) o["mesg"] = mesg;
  return o;
}

std::string FormatValue(const Reply& r) { return r.Error(); }

namespace detail {

// Names the type for UnmarshalJSON's failure: the text [1] gives "json: cannot unmarshal
// []interface {} into an object".
std::string jsonTypeName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "<nil>";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64: return "int64";
    case boost::json::kind::uint64: return "uint64";
    case boost::json::kind::double_: return "float64";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "[]interface {}";
    case boost::json::kind::object: return "map[string]interface {}";
  }
  return "<nil>";
}

std::string anyTypeName(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  if (v.type() == typeid(std::string) || v.type() == typeid(std::string_view) ||
      v.type() == typeid(const char*)) {
    return "string";
  }
  if (v.type() == typeid(bool)) return "bool";
  if (auto* j = std::any_cast<boost::json::value>(&v)) return jsonTypeName(*j);
  // The spelling of this name depends on the compiler.
  return v.type().name();
}

}  // namespace detail

}  // namespace ziv
