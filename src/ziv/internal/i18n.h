// Language negotiation and the message printer. Dictionaries map the framework's
// English message formats to their rendering in another language; the languages with
// a dictionary are the ones a request can negotiate, English is the default.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vow/format.h"

namespace platform {
class Request;
}

namespace ziv {

class Printer;
using PrinterPtr = std::shared_ptr<const Printer>;

// English message format -> rendering in one language.
using Dictionary = std::map<std::string, std::string, std::less<>>;

// The language of a request whose preferences match nothing.
inline constexpr std::string_view kDefaultLanguage = "en";

// Renders message formats in the style of one language: the format is looked up in the
// language's dictionary first, and numbers are written with the language's digit
// grouping. Immutable and safe to share between threads.
class Printer {
 public:
  // The printer of the language tag (BCP 47). A tag that does not parse gives English.
  static PrinterPtr For(std::string_view tag);

  ~Printer();
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // The language tag in its canonical text form, such as "en" or "zh-Hans".
  const std::string& Tag() const;

  std::string Sprintf(std::string_view format, std::span<const vow::Arg> args) const;
  template <class... A>
  std::string Printf(std::string_view format, const A&... args) const {
    if constexpr (sizeof...(A) == 0) {
      return Sprintf(format, {});
    } else {
      const vow::Arg list[] = {vow::Arg(args)...};
      return Sprintf(format, list);
    }
  }
  // The text in this language, taken as plain text (no verbs are applied).
  std::string Sprint(std::string_view text) const;

  struct Impl;
  explicit Printer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Stores the dictionary under tag (replacing an earlier one) and rebuilds the matcher.
// Meant for program initialisation, before requests are served. Raises on a tag that
// does not parse.
void registerLanguage(std::string_view tag, Dictionary dictionary);

// Rebuilds the matcher over the registered languages, preferred (when not empty) first.
void updateLangaugeMatcher(std::string_view preferred = {});

// The reply language of a request: the query parameter named by
// kLanguageParamName when given, otherwise "Accept-Language", matched against the
// registered languages; English when nothing matches.
std::string MatchPreferredLanguage(const platform::Request& request);

// Matches an Accept-Language text against the registered languages.
std::string MatchAcceptLanguage(std::string_view acceptLanguage);

// The query parameter that overrides "Accept-Language" (empty in this service).
inline constexpr std::string_view kLanguageParamName = "";

}  // namespace ziv
