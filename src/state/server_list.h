#pragma once
// The server list file config/server.tmp: every gateway address the user confirmed, the current
// one followed by " selected".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::state {

inline constexpr std::string_view kSelectedMarker = " selected";

// The order of the server address list: ignoring case, as the user's locale sorts.
int CompareServerNames(std::string_view a, std::string_view b);
// Whether two addresses name the same entry (ignoring case).
bool SameServerName(std::string_view a, std::string_view b);
// Inserts into a list kept in that order (after entries that compare equal).
void InsertSorted(std::vector<std::string>& list, std::string entry);

// The address the main window starts with: the last line marked " selected" (at a position
// greater than 0); nothing when no line is marked or there is no file.
std::optional<std::string> CurrentServer(const std::filesystem::path& file);

struct ServerChoices {
  std::vector<std::string> entries;  // sorted
  std::optional<size_t> selected;    // the entry equal (ignoring case) to the marked address
};
// The server address window's list.
ServerChoices ReadServerChoices(const std::filesystem::path& file);

// Confirms `chosen`: marks the entries equal to it (keeping their spelling), or adds it, and
// writes the list in its order. Returns the list as it now stands.
std::vector<std::string> ConfirmServer(const std::filesystem::path& file, std::vector<std::string> entries,
                                       const std::string& chosen);

}  // namespace tessaly::state
