// vow::Format with any format text over arguments of every kind it takes. It never
// throws, and a verb without its argument or an argument without its verb shows in the
// text.
//
// Input: a byte for the number of arguments, for each a kind byte and its bytes, then
// the format (the rest).
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/fuzz.h"
#include "vow/format.h"

namespace {

template <class T>
T number(fuzz::Input& in) {
  unsigned char b[sizeof(T)];
  for (auto& c : b) c = in.Byte();
  T v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

std::string text(fuzz::Input& in) { return in.Until('\0'); }

vow::Arg makeArg(fuzz::Input& in) {
  switch (in.Byte() % 19) {
    case 0: return vow::Arg();
    case 1: return vow::Arg(in.Byte() & 1);
    case 2: return vow::Arg(number<signed char>(in));
    case 3: return vow::Arg(number<short>(in));
    case 4: return vow::Arg(number<int>(in));
    case 5: return vow::Arg(number<long>(in));
    case 6: return vow::Arg(number<long long>(in));
    case 7: return vow::Arg(number<unsigned char>(in));
    case 8: return vow::Arg(number<unsigned short>(in));
    case 9: return vow::Arg(number<unsigned int>(in));
    case 10: return vow::Arg(number<unsigned long>(in));
    case 11: return vow::Arg(number<unsigned long long>(in));
    case 12: return vow::Arg(number<float>(in));
    case 13: return vow::Arg(number<double>(in));
    case 14: return vow::Arg(text(in));
    case 15: return vow::Arg(std::runtime_error(text(in)));
    case 16: return vow::Arg(std::vector<int>{number<int>(in), number<int>(in)});
    case 17: return vow::Arg(std::map<std::string, double>{{text(in), number<double>(in)}});
    default: return vow::Arg(std::optional<int>());
  }
}

// Whether format holds a verb other than "%%" (anyVerb: then the text is not kept as
// written), and one that takes an argument without flags, width, precision or index in
// front of it ("%d": letterVerb).
struct Verbs {
  bool anyVerb = false, letterVerb = false;
};

Verbs verbsOf(std::string_view format) {
  Verbs v;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    const size_t start = ++i;
    while (i < format.size() && std::strchr("-+# 0123456789.*[]", format[i]) != nullptr && format[i] != '\0') ++i;
    if (i < format.size() && format[i] == '%' && i == start) continue;  // "%%"
    v.anyVerb = true;
    if (i == start && i < format.size() && std::isalpha(static_cast<unsigned char>(format[i]))) v.letterVerb = true;
  }
  // An index "[n]" is read up to the next "]", wherever that is; the scan above does
  // not follow that.
  if (format.find('[') != std::string_view::npos) v.letterVerb = false;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::vector<vow::Arg> args(in.Byte() % 6);
  for (auto& a : args) a = makeArg(in);
  const fuzz::Exact format(in.Rest());
  const std::string out = vow::Format(format.View(), args);
  const Verbs verbs = verbsOf(format.View());
  if (!verbs.anyVerb) {
    // Nothing to fill: the text as written ("%%" as "%"), then every argument as extra.
    std::string plain;
    for (size_t i = 0; i < format.View().size(); ++i) {
      plain += format.View()[i];
      if (format.View()[i] == '%') ++i;
    }
    fuzz::Check(out.starts_with(plain), "text without verbs kept", out);
    fuzz::Check(args.empty() == (out.size() == plain.size()), "extra arguments shown", out);
  } else if (args.empty() && verbs.letterVerb) {
    fuzz::Check(out.find("%!") != std::string::npos, "a verb without an argument shown", out);
  }
  return 0;
}
