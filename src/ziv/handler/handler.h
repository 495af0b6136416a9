// A Handler serves one HTTP method of one endpoint: it declares the parameters the
// method accepts, help and sample replies for the API listing, and its behaviour as a
// chain of actions run one after another on the request's argument bag.
//
//   handler::GET()
//       .WithParams(param::New<arg::Int>("limit").WithDefault(20))
//       .WithActions(checkAccess, listLogs)
//       .WithHelp("List the records")
//
// Each action returns what happens next (see ActionResult). A failure raised inside an
// action reaches HandlePanic through the dispatcher's request guard (Recover).
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vow/format.h"
#include "vow/vow.h"
#include "ziv/arg/args.h"
#include "ziv/param/param.h"
#include "ziv/reply.h"

namespace platform {
class Request;
class ResponseWriter;
}  // namespace platform

namespace ziv::handler {

// The action has written the answer itself; the chain stops.
using Nothing = std::monostate;

// What an action returns:
//   Args*     the chain goes on with that bag (normally the one given);
//   Reply     the chain stops and the reply, given the request's printer, is written;
//   Nothing   the chain stops, the action answered by itself;
//   vow::Err  the chain stops with a 500 reply carrying the error's text (an empty
//             error counts as Nothing);
//   vow::Arg  any other value: raises "invalid action reply '%T'".
using ActionResult = std::variant<Nothing, Args*, Reply, vow::Err, vow::Arg>;

using Action = std::function<ActionResult(Args&, platform::ResponseWriter&, platform::Request&)>;

// Turns a raised value into the request's answer; writes it and returns it.
using PanicHandler = std::function<Reply(platform::ResponseWriter&, const std::exception_ptr&)>;

using TagMap = std::map<std::string, std::vector<std::string>>;

inline constexpr std::string_view kTechnicalIssue =
    "Request failed due to a technical issue. Please retry later or contact support.";
inline constexpr std::string_view kMockNote = "Mock data. Backend not implemented";

// The default panic handler: a 500 reply whose payload is the raised value's text
// (bytes, so Base64 in the envelope) and whose message is the fixed technical-issue
// sentence, in the language of the response's "Content-Language" (English when it
// does not parse). Writes the reply and returns it.
Reply ApiPanicHandler(platform::ResponseWriter& w, const std::exception_ptr& raised);

class Handler {
 public:
  // A handler for the method verb ("GET", "POST", ..., "*" for every method) with
  // ApiPanicHandler and no parameters.
  explicit Handler(std::string verb);

  // Declares each parameter under its Name(). A name declared twice raises
  // "duplicated param: <name>". Takes param::param<T> values or param::ParamPtr.
  template <class... P>
  Handler& WithParams(P... params) & {
    (addParam(toParamPtr(std::move(params))), ...);
    return *this;
  }
  template <class... P>
  Handler&& WithParams(P... params) && {
    return std::move(WithParams(std::move(params)...));
  }

  // Sets the action chain, replacing an earlier one.
  template <class... A>
  Handler& WithActions(A... actions) & {
    exec_ = std::vector<Action>{Action(std::move(actions))...};
    return *this;
  }
  template <class... A>
  Handler&& WithActions(A... actions) && {
    return std::move(WithActions(std::move(actions)...));
  }

  // Sets the help format and its arguments.
  template <class... A>
  Handler& WithHelp(std::string help, const A&... args) & {
    help_ = std::move(help);
    harg_ = std::vector<vow::Arg>{vow::Arg(args)...};
    return *this;
  }
  template <class... A>
  Handler&& WithHelp(std::string help, const A&... args) && {
    return std::move(WithHelp(std::move(help), args...));
  }

  // Sets the sample replies, replacing earlier ones; the first also serves as mock data.
  template <class... R>
  Handler& WithReplySpec(R... replies) & {
    spec_ = std::vector<Reply>{Reply(std::move(replies))...};
    return *this;
  }
  template <class... R>
  Handler&& WithReplySpec(R... replies) && {
    return std::move(WithReplySpec(std::move(replies)...));
  }

  // Leaves the handler out of the API listing.
  Handler& IsHidden() &;
  Handler&& IsHidden() && { return std::move(IsHidden()); }
  // The replies the framework makes for this handler become raw replies.
  Handler& WithRawReplies() &;
  Handler&& WithRawReplies() && { return std::move(WithRawReplies()); }
  Handler& WithTags(TagMap tags) &;
  Handler&& WithTags(TagMap tags) && { return std::move(WithTags(std::move(tags))); }
  // Replaces the panic handler.
  Handler& WithPanicHandler(PanicHandler h) &;
  Handler&& WithPanicHandler(PanicHandler h) && { return std::move(WithPanicHandler(std::move(h))); }

  const std::string& Method() const { return verb_; }
  bool Hidden() const { return hide_; }
  bool IsRaw() const { return rawr_; }
  const std::vector<Reply>& ReplySpec() const { return spec_; }
  const TagMap& Tags() const { return tags_; }
  // The declared parameters by name.
  const std::map<std::string, param::ParamPtr>& Params() const { return pars_; }
  // The help text formatted (through the printer when given) and split into paragraphs.
  std::vector<std::string> Help(const PrinterPtr& printer) const;
  const std::string& HelpFormat() const { return help_; }
  const std::vector<vow::Arg>& HelpArgs() const { return harg_; }

  // Parses raw against every declared parameter, storing the values in bag. Returns the
  // first parameter's messages that are not empty (the bag then gets no extras), or an
  // empty list after storing what is left of raw as the bag's extras.
  std::vector<param::ParametricMessage> ValidateArgs(arg::RawArgs raw, Args& bag) const;

  // Runs the action chain. Returns the reply that answered the request, or nothing when
  // an action wrote the answer itself. Failures raised by actions propagate.
  std::optional<Reply> Exec(Args& bag, platform::ResponseWriter& w, platform::Request& r) const;

  // Writes reply, or, when the handler has sample replies, the first sample marked as
  // mock data.
  void TryServeMock(platform::ResponseWriter& w, const Reply& reply) const;

  // Reports a raised failure through LogPanic (text and the trace where it was raised)
  // and answers it through the panic handler.
  Reply HandlePanic(platform::ResponseWriter& w, const std::exception_ptr& raised) const;

  // The request guard's answer to a raised value: a raised Reply gets the printer and
  // is written (through TryServeMock when its code is 501); anything else goes to
  // HandlePanic. Returns the request's reply.
  Reply Recover(platform::ResponseWriter& w, const std::exception_ptr& raised, const PrinterPtr& printer) const;

 private:
  template <class P>
  static param::ParamPtr toParamPtr(P p) {
    if constexpr (std::is_convertible_v<P, param::ParamPtr>) {
      return param::ParamPtr(std::move(p));
    } else {
      static_assert(std::is_base_of_v<param::Param, P>, "WithParams takes parameter specifications");
      return std::make_shared<const P>(std::move(p));
    }
  }
  void addParam(param::ParamPtr p);
  void writeReply(platform::ResponseWriter& w, Reply& reply) const;

  PanicHandler errh_;  // turns a failure raised by an action into the reply
  std::map<std::string, param::ParamPtr> pars_;  // declared parameters by name
  TagMap tags_;
  std::string help_;
  std::string verb_;
  std::vector<vow::Arg> harg_;  // arguments of the help format help_
  std::vector<Action> exec_;  // the action chain, run in order
  std::vector<Reply> spec_;
  bool hide_ = false;
  bool rawr_ = false;  // replies are written raw, without the envelope
};

Handler New(std::string verb);
Handler GET();
Handler POST();
Handler DELETE();

}  // namespace ziv::handler
