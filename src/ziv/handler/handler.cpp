/*
 * Runs a handler's action chain and turns its outcome into a written reply. ValidateArgs fills the
 * argument bag, Exec passes that bag from action to action until one ends the chain, and Recover
 * answers whatever an action raised. Replies with code 501 are diverted to TryServeMock, so an
 * endpoint with sample replies can answer before it has a backend. The With... setters change the
 * handler, while these request-time methods are const and read its configuration.
 */
#include "ziv/handler/handler.h"

#include "platform/http.h"
#include "ziv/internal/i18n.h"
#include "ziv/internal/panic.h"

namespace ziv::handler {

Reply ApiPanicHandler(platform::ResponseWriter& w, const std::exception_ptr& raised) {
  Reply r(500);
  r.WithData(Bytes{internal::RaisedText(raised)}).WithHelp(std::string(kTechnicalIssue));
  // The signature carries no printer, so the language has to be in the response's headers before a
  // failure gets here.
  r.WithLocalizer(Printer::For(w.Header().Get("Content-Language")));
  r.Emit(w);
  return r;
}

Handler::Handler(std::string verb) : errh_(ApiPanicHandler), verb_(std::move(verb)) {}

Handler New(std::string verb) { return Handler(std::move(verb)); }
Handler GET() { return Handler("GET"); }
Handler POST() { return Handler("POST"); }
Handler DELETE() { return Handler("DELETE"); }

void Handler::addParam(param::ParamPtr p) {
  // Both checks come before the insertion, so a rejected parameter leaves the earlier declarations
  // as they were.
  vow::Assert(p != nullptr, "WithParams: missing parameter");
  const std::string& name = p->Name();
  if (pars_.contains(name)) throw vow::Failure("duplicated param: " + name);
  pars_.emplace(name, std::move(p));
}

Handler& Handler::IsHidden() & {
  hide_ = true;
  return *this;
}

Handler& Handler::WithRawReplies() & {
  rawr_ = true;
  return *this;
}

Handler& Handler::WithTags(TagMap tags) & {
  tags_ = std::move(tags);
  return *this;
}

Handler& Handler::WithPanicHandler(PanicHandler h) & {
  // An empty function restores the default, because HandlePanic calls errh_ without testing it.
  errh_ = h ? std::move(h) : PanicHandler(ApiPanicHandler);
  return *this;
}

std::vector<std::string> Handler::Help(const PrinterPtr& printer) const {
  return param::formatParagraphs(printer, help_, harg_);
}

std::vector<param::ParametricMessage> Handler::ValidateArgs(arg::RawArgs raw, Args& bag) const {
  // The map yields parameters in name order, not in the order of declaration, so that order
  // decides whose messages are returned. Values stored before the failing parameter stay in the
  // bag.
  for (const auto& [name, p] : pars_) {
    param::ParseResult r = p->Parse(raw);
    if (!r.messages.empty()) return std::move(r.messages);
    if (!r.values.empty()) bag.Set(name, std::move(r.values));
    // Consumed names leave the local copy, and the remainder becomes the extras: with "limit"
    // declared, limit=5&x=1 leaves x.
    raw.erase(name);
  }
  bag.SetExtras(std::move(raw));
  return {};
}

void Handler::writeReply(platform::ResponseWriter& w, Reply& reply) const {
  // The mock is a separate reply; the caller's object keeps its code 501 even when a sample with
  // another code was written.
  if (reply.Code() == 501) {
    TryServeMock(w, reply);
  } else {
    reply.Emit(w);
  }
}

std::optional<Reply> Handler::Exec(Args& bag, platform::ResponseWriter& w, platform::Request& r) const {
  if (exec_.empty()) {
    Reply reply = rawr_ ? RawReply(501) : Reply(501);
    reply.WithLocalizer(bag.Localizer()).WithHelp("Not Implemented");
    TryServeMock(w, reply);
    return reply;
  }
  // Points at the bag in use; an action may swap in another, which must outlive the rest of the
  // chain because it is not owned here.
  Args* current = &bag;
  for (const Action& action : exec_) {
    ActionResult result = action(*current, w, r);
    if (auto* next = std::get_if<Args*>(&result)) {
      // A null bag cannot carry the chain on; it is a fault of the action.
      if (*next == nullptr) throw vow::Failure("invalid action reply '<nil>'");
      current = *next;
      continue;
    }
    if (auto* reply = std::get_if<Reply>(&result)) {
      // The printer comes from the current bag, so a bag substituted by an earlier action also
      // decides the reply's language.
      reply->WithLocalizer(current->Localizer());
      writeReply(w, *reply);
      return std::move(*reply);
    }
    if (std::holds_alternative<Nothing>(result)) return std::nullopt;
    if (auto* err = std::get_if<vow::Err>(&result)) {
      if (!*err) return std::nullopt;
      Reply reply(500);
      // The error's text is the message as it stands, not a format.
      reply.WithHelp("%s", err->Error());
      reply.Emit(w);
      return reply;
    }
    throw vow::Failure(vow::Sprintf("invalid action reply '%T'", std::get<vow::Arg>(result)));
  }
  // Reached when the last action returned a bag instead of an answer: the chain has run out and
  // nothing here has replied yet.
  Reply broken(500);
  broken.WithHelp("action chain broken");
  broken.Emit(w);
  return broken;
}

void Handler::TryServeMock(platform::ResponseWriter& w, const Reply& reply) const {
  if (spec_.empty()) {
    reply.Emit(w);
    return;
  }
  const Reply& sample = spec_.front();
  // Only the sample's code, rawness, payload and message are carried over; the reply passed in
  // contributes just its printer.
  Reply mock = sample.IsRaw() ? RawReply(sample.Code()) : Reply(sample.Code());
  mock.WithPayload(sample.Data());
  std::string mesg = sample.Mesg();
  std::string note(kMockNote);
  if (const PrinterPtr& printer = reply.Localizer()) {
    mock.WithLocalizer(printer);
    // Translated before it is joined to the sample's message, because the printer looks up whole
    // texts. A sample message "OK" becomes "OK (Mock data. Backend not implemented)" when no
    // translation applies.
    note = printer->Sprint(note);
  }
  mock.WithHelp(mesg.empty() ? note : mesg + " (" + note + ")");
  mock.Emit(w);
}

Reply Handler::HandlePanic(platform::ResponseWriter& w, const std::exception_ptr& raised) const {
  // Logged first, so the failure is on record even if the panic handler itself raises.
  LogPanic(internal::RaisedText(raised), internal::RaisedTrace(raised));
  return errh_(w, raised);
}

Reply Handler::Recover(platform::ResponseWriter& w, const std::exception_ptr& raised, const PrinterPtr& printer) const {
  try {
    // Rethrowing is how the type held by the exception_ptr is found out; the pointer must not be
    // null.
    std::rethrow_exception(raised);
  } catch (const Reply& thrown) {
    Reply reply = thrown;
    reply.WithLocalizer(printer);
    // A failure raised while writing leaves Recover, since the catch (...) below does not cover
    // its sibling clause.
    writeReply(w, reply);
    return reply;
  } catch (...) {
    return HandlePanic(w, raised);
  }
}

}  // namespace ziv::handler
