/*
 * Refuses a database server that is too old, then creates the tables and runs three upgrades on
 * them. The version text is parsed into kind, major and minor, and the check comes first, so a
 * refused server sees no schema statement.
 */
#include "vantrel/init_db.h"

#include <charconv>

#include "vantrel/counts.h"
#include "vantrel/rollup.h"
#include "vow/vow.h"

namespace vantrel {

namespace detail {

namespace {

// The leading decimal number of text, consumed; nullopt when there is none.
std::optional<int> leadingNumber(std::string_view& text) {
  int n = 0;
  // Stops at the first non-digit, so "10.11.6" yields 10 and leaves ".11.6"; a number too large
  // for int gives nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return n;
}

}  // namespace

std::optional<ServerVersion> ParseServerVersion(std::string_view text) {
  ServerVersion v;
  if (text.find("MariaDB") != std::string_view::npos) {
    v.kind = ServerVersion::Kind::kMariaDB;
    // Over the protocol MariaDB may prefix its version with "5.5.5-" for old clients.
    constexpr std::string_view kCompatPrefix = "5.5.5-";
    // Left in place, "5.5.5-10.11.6-MariaDB" would read as 5.5 and be refused.
    if (text.starts_with(kCompatPrefix)) text.remove_prefix(kCompatPrefix.size());
  }
  std::optional<int> major = leadingNumber(text);
  if (!major || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  std::optional<int> minor = leadingNumber(text);
  if (!minor) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  return v;
}

}  // namespace detail

void CheckServerVersion(std::string_view version) {
  using Kind = detail::ServerVersion::Kind;
  std::optional<detail::ServerVersion> v = detail::ParseServerVersion(version);
  // Pairs compare major first: MariaDB 11.0 passes although 0 is below 6, while 10.5 fails. An
  // unreadable version counts as too old.
  const bool recent = v && std::pair{v->major, v->minor} >= (v->kind == Kind::kMariaDB ? std::pair{10, 6}
                                                                                        : std::pair{8, 0});
  vow::Assert(recent, "vantrel: MySQL server version %q is too old: MariaDB 10.6 or MySQL 8.0 is needed",
              version);
}

void InitDB(rowmill::DB& db) {
  std::optional<rowmill::Record> row = db.QueryRow("SELECT VERSION() AS v");
  CheckServerVersion(row ? row->at("v").value_or("") : "");
  vow::Assert(rowmill::InitTables(db, schemaFiles()));
  // The upgrades follow table creation, so on a new database they find the tables present.
  UpgradeCounts(db);
  UpgradeCountIndex(db);
  UpgradeCallFacts(db);
}

}  // namespace vantrel
