// vow::Format with any format text over arguments of every kind it takes. It never
// throws, and a verb without its argument or an argument without its verb shows in the
// text.
//
// Input: a byte for the number of arguments, for each a kind byte and its bytes, then
// the format (the rest).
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

// Whether format holds a "%" that is not half of "%%".
bool hasVerb(std::string_view format) {
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::vector<vow::Arg> args(in.Byte() % 6);
  for (auto& a : args) a = makeArg(in);
  const fuzz::Exact format(in.Rest());
  const std::string out = vow::Format(format.View(), args);
  if (!hasVerb(format.View())) {
    // Nothing to fill: the text as written ("%%" as "%"), then every argument as extra.
    std::string plain;
    for (size_t i = 0; i < format.View().size(); ++i) {
      plain += format.View()[i];
      if (format.View()[i] == '%') ++i;
    }
    fuzz::Check(out.starts_with(plain), "text without verbs kept", out);
    fuzz::Check(args.empty() == (out.size() == plain.size()), "extra arguments shown", out);
  } else if (args.empty()) {
    fuzz::Check(out.find("%!") != std::string::npos, "a verb without an argument shown", out);
  }
  return 0;
}
