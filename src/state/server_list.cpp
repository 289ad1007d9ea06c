/*
 * Keeps the server address list file: reading its lines, finding the address marked as selected,
 * and writing it back with the confirmed address marked. Names are ordered by a locale collator
 * built once and shared by all callers, with an ASCII case-folding comparison when no collator can
 * be made. Equality for marking and selection uses ASCII case-insensitive matching instead, so two
 * names the collator treats as equal need not match here. ReadServerChoices returns entries with
 * their markers stripped, and those plain entries are what ConfirmServer expects back.
 */
#include "state/server_list.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/ascii.h"
#include "state/line_file.h"

namespace tessaly::state {
namespace {

// The collator of the user's locale, at secondary strength so that case does not count.
const icu::Collator* ServerCollator() {
  static std::once_flag once;
  static std::unique_ptr<icu::Collator> collator;
  // call_once builds the collator a single time even with concurrent callers; every later call
  // returns that same pointer, which stays null if creation failed.
  std::call_once(once, [] {
    const char* name = nullptr;
    // The first set, non-empty variable wins, checked in the order LC_ALL, LC_COLLATE, LANG.
    for (const char* var : {"LC_ALL", "LC_COLLATE", "LANG"})
      if (const char* v = std::getenv(var); v && *v) {
        name = v;
        break;
      }
    std::string locale = name ? name : "";
    locale = locale.substr(0, locale.find_first_of(".@"));  // zh_CN.UTF-8 -> zh_CN
    if (locale == "C" || locale == "POSIX") locale.clear();
    UErrorCode status = U_ZERO_ERROR;
    collator.reset(icu::Collator::createInstance(icu::Locale(locale.c_str()), status));
    // A failed creation leaves a null collator, so CompareServerNames falls back to its byte
    // comparison.
    if (U_FAILURE(status)) collator.reset();
    if (collator) collator->setStrength(icu::Collator::SECONDARY);
  });
  return collator.get();
}

std::optional<size_t> MarkerAt(const std::string& line) {
  size_t at = line.find(kSelectedMarker);
  // A marker at position 0 has no address before it, so such a line counts as unmarked.
  if (at == std::string::npos || at == 0) return std::nullopt;
  return at;
}

}  // namespace

int CompareServerNames(std::string_view a, std::string_view b) {
  if (const icu::Collator* c = ServerCollator()) {
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = c->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                        icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_SUCCESS(status)) return r;
  }
  // Fallback: bytes compared after ASCII lowercasing, and on a common prefix the shorter name
  // sorts first, e.g. "Ab" against "abc" gives -1.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto x = static_cast<unsigned char>(platform::AsciiLower(a[i])), y = static_cast<unsigned char>(platform::AsciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool SameServerName(std::string_view a, std::string_view b) { return platform::EqualsIgnoreAsciiCase(a, b); }

void InsertSorted(std::vector<std::string>& list, std::string entry) {
  // upper_bound places the entry after any that compare equal, so equal names keep the order they
  // were inserted in.
  auto at = std::upper_bound(list.begin(), list.end(), entry,
                             [](const std::string& a, const std::string& b) { return CompareServerNames(a, b) < 0; });
  list.insert(at, std::move(entry));
}

std::optional<std::string> CurrentServer(const std::filesystem::path& file) {
  std::optional<std::string> current;
  // Each marked line overwrites the previous one, so the last marked line in the file wins.
  for (const auto& line : ReadLineFile(file).value_or(std::vector<std::string>{}))
    if (auto at = MarkerAt(line)) current = line.substr(0, *at);
  return current;
}

ServerChoices ReadServerChoices(const std::filesystem::path& file) {
  ServerChoices choices;
  std::optional<std::string> marked;
  for (auto& line : ReadLineFile(file).value_or(std::vector<std::string>{})) {
    if (auto at = MarkerAt(line)) {
      // Cuts the line at the marker, dropping it and anything after it, so the stored entry is the
      // bare address.
      line.resize(*at);
      marked = line;
    }
    InsertSorted(choices.entries, std::move(line));
  }
  if (marked) {
    auto it = std::find_if(choices.entries.begin(), choices.entries.end(),
                           [&](const std::string& e) { return SameServerName(e, *marked); });
    // The first entry equal to the marked address, ignoring ASCII case, is selected; none matching
    // leaves selected empty.
    if (it != choices.entries.end()) choices.selected = static_cast<size_t>(it - choices.entries.begin());
  }
  return choices;
}

std::vector<std::string> ConfirmServer(const std::filesystem::path& file, std::vector<std::string> entries,
                                       const std::string& chosen) {
  std::vector<std::string> lines;
  bool found = false;
  // Every entry equal to `chosen` gets the marker with its own spelling, and no other entry keeps
  // one, since `entries` arrive without markers.
  for (const auto& e : entries) {
    bool same = SameServerName(e, chosen);
    found = found || same;
    lines.push_back(same ? e + std::string(kSelectedMarker) : e);
  }
  // A new address goes last in the written file, while the returned list has it inserted in sorted
  // position.
  if (!found) {
    lines.push_back(chosen + std::string(kSelectedMarker));
    InsertSorted(entries, chosen);
  }
  WriteLineFile(file, lines);
  return entries;
}

}  // namespace tessaly::state
