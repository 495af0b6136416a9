#include "rowmill/schema.h"

#include <algorithm>
#include <string>
#include <vector>

#include "rowmill/trans.h"

namespace rowmill {

namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

vow::Err InitTables(DB& db, Files files) {
  return vow::Catch([&] {
    // Comparing paths part by part gives the order of a directory walk by name
    // ("a/x.sql" comes right after the directory "a", before "a.sql").
    std::vector<std::pair<std::vector<std::string_view>, std::string_view>> walk;
    for (const auto& [path, content] : files) walk.emplace_back(components(path), content);
    std::stable_sort(walk.begin(), walk.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    Transact(db, [&](Tx& tx) {
      for (const auto& [parts, content] : walk) {
        vow::Log("rowmill: init table '%s'", parts.empty() ? std::string_view() : parts.back());
        tx.ExecContext(nullptr, content);
      }
    });
  });
}

}  // namespace rowmill
