/*
 * Chooses a request's language and renders texts and numbers in it. Registered dictionaries live
 * in one Registry, which rebuilds its ICU matcher whenever a language is added.
 * MatchPreferredLanguage takes the override parameter or the Accept-Language header, parses it
 * into weighted tags and asks the matcher for a registered or preferred language. Printer::For
 * then turns a tag into a printer that pairs the closest dictionary with the locale's number
 * formatter. Registration takes the lock exclusively and lookups share it; results are handed out
 * as shared pointers, so they are used after the lock is released.
 */
#include "ziv/internal/i18n.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <unicode/localematcher.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>

#include "platform/http.h"
#include "vow/text.h"
#include "vow/vow.h"
#include "ziv/internal/lang_cn.h"
#include "ziv/internal/utils.h"

namespace ziv {

namespace {

// A parsed language tag, or nullopt when the text is not a well-formed tag.
std::optional<icu::Locale> parseTag(std::string_view tag) {
  if (tag.empty()) return std::nullopt;
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())), st);
  // The empty-language test also turns away tags such as "und", which are well formed but name no
  // language.
  if (U_FAILURE(st) || loc.isBogus() || std::string_view(loc.getLanguage()).empty()) return std::nullopt;
  return loc;
}

std::string tagText(const icu::Locale& loc) {
  UErrorCode st = U_ZERO_ERROR;
  // ICU writes the tag in canonical form, so differently cased spellings of one tag share a key in
  // the registry.
  std::string out = loc.toLanguageTag<std::string>(st);
  vow::Assert(static_cast<bool>(U_SUCCESS(st)), "language tag of %s: %s", loc.getName(), u_errorName(st));
  return out;
}

// Language and script after adding likely subtags ("zh-CN" -> "zh-Hans").
std::string languageScript(const icu::Locale& loc) {
  icu::Locale m(loc);
  UErrorCode st = U_ZERO_ERROR;
  m.addLikelySubtags(st);
  // A failed call may leave m unusable, so the comparison goes back to the subtags that were
  // given.
  if (U_FAILURE(st)) m = loc;
  std::string out = m.getLanguage();
  if (*m.getScript() != '\0') out += std::string("-") + m.getScript();
  return out;
}

// The dictionary is shared and const: registering a tag again replaces the pointer, while printers
// already made keep the old dictionary alive.
struct Language {
  icu::Locale locale;
  std::shared_ptr<const Dictionary> dictionary;
};

// The registered languages and the matcher over them. Written while the program sets
// itself up, read by every request.
class Registry {
 public:
  static Registry& Get() {
    // Initialised once, even under concurrent first calls, and never deleted, so it stays usable
    // while other statics are destroyed at exit.
    static Registry* r = [] {
      auto* reg = new Registry();
      // The framework's own dictionary is always there, whichever code runs first.
      reg->Register(internal::kChineseTag, internal::ChineseDictionary());
      return reg;
    }();
    return *r;
  }

  void Register(std::string_view tag, Dictionary dictionary) {
    auto loc = parseTag(tag);
    vow::Assert(loc.has_value(), "registerLanguage: invalid language tag '%s'", tag);
    std::unique_lock lock(mu_);
    langs_[tagText(*loc)] = Language{*loc, std::make_shared<const Dictionary>(std::move(dictionary))};
    // Done under the same lock as the insertion, so readers never see a matcher that lags behind
    // langs_. The preferred language is not remembered: updateLangaugeMatcher has to be called
    // after the last registerLanguage, or its choice is lost.
    rebuildLocked({});
  }

  void Rebuild(std::string_view preferred) {
    std::unique_lock lock(mu_);
    rebuildLocked(preferred);
  }

  // The registered language closest to tag (same language and script), if any.
  std::shared_ptr<const Dictionary> DictionaryFor(const icu::Locale& loc) const {
    std::shared_lock lock(mu_);
    // The exact tag wins over the comparison by script.
    if (auto it = langs_.find(tagText(loc)); it != langs_.end()) return it->second.dictionary;
    std::string want = languageScript(loc);
    for (const auto& [tag, lang] : langs_) {
      // If "zh-CN" is registered, "zh-SG" finds it because both reduce to "zh-Hans", while "zh-TW"
      // reduces to "zh-Hant" and does not. Among several candidates the first in tag order is
      // taken.
      if (languageScript(lang.locale) == want) return lang.dictionary;
    }
    return nullptr;
  }

  std::shared_ptr<const icu::LocaleMatcher> Matcher() const {
    std::shared_lock lock(mu_);
    // Returning a copy of the pointer lets a request go on matching without the lock while a
    // rebuild installs a new matcher.
    return matcher_;
  }

 private:
  // The caller holds mu_ exclusively. The preferred language goes ahead of the registered ones and
  // need not be registered itself; an empty or malformed one is skipped.
  void rebuildLocked(std::string_view preferred) {
    std::vector<icu::Locale> supported;
    if (auto p = parseTag(preferred)) supported.push_back(*p);
    for (const auto& [tag, lang] : langs_) supported.push_back(lang.locale);
    UErrorCode st = U_ZERO_ERROR;
    icu::Locale::RangeIterator<std::vector<icu::Locale>::const_iterator> it(supported.begin(), supported.end());
    auto m = std::make_shared<icu::LocaleMatcher>(
        icu::LocaleMatcher::Builder().setSupportedLocales(it).setNoDefaultLocale().build(st));
    vow::Assert(static_cast<bool>(U_SUCCESS(st)), "language matcher: %s", u_errorName(st));
    matcher_ = std::move(m);
  }

  mutable std::shared_mutex mu_;  // guards langs_ and matcher_
  std::map<std::string, Language, std::less<>> langs_;
  std::shared_ptr<const icu::LocaleMatcher> matcher_;
};

struct Preference {
  icu::Locale locale;
  double q;
};

// Parses an Accept-Language text: comma-separated tags, each with an optional
// ";q=" weight, sorted by weight (stable). Invalid tags, the wildcard and weight 0 are
// dropped; a text with broken syntax gives an empty list.
std::vector<Preference> parseAcceptLanguage(std::string_view text) {
  // For example, "en;q=0.5, zh-CN, *;q=0.1" gives zh-CN with weight 1, then en with 0.5; the
  // wildcard is dropped.
  std::vector<Preference> out;
  size_t pos = 0;
  // After the last entry pos is size + 1, which ends the loop. A trailing comma leaves pos equal
  // to size, giving one more round with an empty entry.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = vow::TrimSpace(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    double q = 1;
    std::string_view tag = entry;
    if (size_t semi = entry.find(';'); semi != std::string_view::npos) {
      tag = vow::TrimSpace(entry.substr(0, semi));
      std::string_view param = vow::TrimSpace(entry.substr(semi + 1));
      // A weight is the one parameter understood, with spaces allowed around "=". Other parameters
      // make the whole text invalid, as does text after the number: "en;q=0.5;x=1" stops
      // from_chars at the second semicolon.
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q')) return {};
      param = vow::TrimSpace(param.substr(1));
      if (param.empty() || param[0] != '=') return {};
      param = vow::TrimSpace(param.substr(1));
      auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), q);
      if (ec != std::errc() || end != param.data() + param.size() || q < 0 || q > 1) return {};
    }
    for (char c : tag) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '*';
      // A foreign character voids the whole list, even in an entry of weight 0, whereas a tag that
      // merely fails parseTag below loses just its own entry.
      if (!ok) return {};
    }
    if (q <= 0 || tag == "*") continue;
    if (auto loc = parseTag(tag)) out.push_back({*loc, q});
  }
  // Stability matters for equal weights: "fr, de" must keep fr first.
  std::stable_sort(out.begin(), out.end(), [](const Preference& a, const Preference& b) { return a.q > b.q; });
  return out;
}

// Digit grouping of one locale. LocalizedNumberFormatter is immutable and safe to use
// from several threads at once.
class LocaleNumbers final : public vow::NumberStyle {
 public:
  // ICU rounds fractions to six places by default; unlimited precision keeps the digits of the
  // number as given.
  explicit LocaleNumbers(const icu::Locale& loc)
      : fmt_(icu::number::NumberFormatter::withLocale(loc).precision(icu::number::Precision::unlimited())) {}

  std::string Int(long long v) const override {
    UErrorCode st = U_ZERO_ERROR;
    return text(fmt_.formatInt(v, st), st, std::to_string(v));
  }
  std::string Uint(unsigned long long v) const override {
    std::string plain = std::to_string(v);
    UErrorCode st = U_ZERO_ERROR;
    // formatInt takes a signed 64-bit value, so numbers above 9223372036854775807 have to go in as
    // decimal text.
    return text(fmt_.formatDecimal(icu::StringPiece(plain), st), st, plain);
  }
  std::string Float(double v, int bits) const override {
    // Narrowing back to float avoids digits that come from widening: 0.1f held as a double is
    // 0.10000000149011612.
    std::string plain = bits == 32 ? vow::Sprintf("%v", static_cast<float>(v)) : vow::Sprintf("%v", v);
    // Exponent forms, infinities and NaN stay as the plain formatter writes them.
    if (plain.find_first_of("eEIN") != std::string::npos) return plain;
    UErrorCode st = U_ZERO_ERROR;
    return text(fmt_.formatDecimal(icu::StringPiece(plain), st), st, plain);
  }

 private:
  // Falls back to the plain digits when ICU fails, so a number is never lost. st is a reference
  // because the format call that sets it runs among the caller's arguments.
  static std::string text(const icu::number::FormattedNumber& n, UErrorCode& st, const std::string& plain) {
    if (U_FAILURE(st)) return plain;
    icu::UnicodeString u = n.toString(st);
    if (U_FAILURE(st)) return plain;
    std::string out;
    u.toUTF8String(out);
    return out;
  }

  icu::number::LocalizedNumberFormatter fmt_;
};

}  // namespace

// The immutable state behind a Printer. A null dictionary means that texts pass through
// untranslated, while numbers still follow the locale.
struct Printer::Impl {
  std::string tag;
  std::shared_ptr<const Dictionary> dictionary;
  LocaleNumbers numbers;

  Impl(const icu::Locale& loc, std::shared_ptr<const Dictionary> dict)
      : tag(tagText(loc)), dictionary(std::move(dict)), numbers(loc) {}

  // Matches the whole text, not parts of it. The view returned points into the dictionary or at
  // the argument itself, so it must not outlive either.
  std::string_view translate(std::string_view text) const {
    if (dictionary) {
      if (auto it = dictionary->find(text); it != dictionary->end()) return it->second;
    }
    return text;
  }
};

Printer::Printer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined below Impl because deleting an Impl needs its complete type.
Printer::~Printer() = default;

PrinterPtr Printer::For(std::string_view tag) {
  // A malformed tag falls back to English, whereas a valid tag without a dictionary keeps its own
  // locale for numbers.
  icu::Locale loc = parseTag(tag).value_or(icu::Locale::getEnglish());
  auto dict = Registry::Get().DictionaryFor(loc);
  return std::make_shared<const Printer>(std::make_unique<Impl>(loc, std::move(dict)));
}

const std::string& Printer::Tag() const { return impl_->tag; }

std::string Printer::Sprintf(std::string_view format, std::span<const vow::Arg> args) const {
  // The format is translated before the arguments are filled in, so a dictionary entry has to
  // accept the same arguments as its key.
  return vow::Format(impl_->translate(format), args, &impl_->numbers);
}

std::string Printer::Sprint(std::string_view text) const { return std::string(impl_->translate(text)); }

void registerLanguage(std::string_view tag, Dictionary dictionary) {
  Registry::Get().Register(tag, std::move(dictionary));
}

void updateLangaugeMatcher(std::string_view preferred) { Registry::Get().Rebuild(preferred); }

std::string MatchAcceptLanguage(std::string_view acceptLanguage) {
  std::vector<Preference> prefs = parseAcceptLanguage(acceptLanguage);
  if (prefs.empty()) return std::string(kDefaultLanguage);
  std::vector<icu::Locale> desired;
  desired.reserve(prefs.size());
  for (auto& p : prefs) desired.push_back(p.locale);
  // Kept in a local until the return, because best points at a locale owned by the matcher, which
  // a concurrent rebuild could otherwise release.
  auto matcher = Registry::Get().Matcher();
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale::RangeIterator<std::vector<icu::Locale>::const_iterator> it(desired.begin(), desired.end());
  auto result = matcher->getBestMatchResult(it, st);
  const icu::Locale* best = U_SUCCESS(st) ? result.getSupportedLocale() : nullptr;
  // Null stands for both an ICU error and no acceptable language; either way the default is
  // answered.
  if (best == nullptr) return std::string(kDefaultLanguage);
  return tagText(*best);
}

std::string MatchPreferredLanguage(const platform::Request& request) {
  std::string text;
  // The override parameter is matched by its name as written; an empty name matches a
  // query such as "?=zh-CN". The query is read as for arguments: a pair that does not
  // decode elsewhere in it does not cancel the override.
  const platform::Values params = internal::ReadQuery(request.rawQuery);
  if (auto it = params.find(kLanguageParamName); it != params.end() && !it->second.empty()) {
    // The first value counts when the parameter is repeated. It goes through the Accept-Language
    // parser too, so a malformed override yields the default language, not the header's; an empty
    // one defers to the header.
    text = it->second.front();
  }
  if (text.empty()) text = request.header.Get("Accept-Language");
  return MatchAcceptLanguage(text);
}

}  // namespace ziv
