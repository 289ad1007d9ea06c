#pragma once
// Start with the desktop session: an XDG autostart entry "tessaly.desktop" named
// "SSL VPN client stand-alone" that runs the client's executable.
#include <filesystem>
#include <string>
#include <string_view>

namespace tessaly::state {

inline constexpr const char* kAutorunName = "SSL VPN client stand-alone";

// The autostart entry of the user whose desktop session runs the client: under TESSALY_HOME when
// set; else that user's $XDG_CONFIG_HOME/autostart, and when the client runs through sudo or
// pkexec, the invoking user's.
std::filesystem::path AutorunEntryPath();

// Present, and neither Hidden nor disabled.
bool AutorunEnabled(const std::filesystem::path& entry);
// Writes the entry for `executable`, or deletes it. False when it could not be changed.
bool SetAutorun(const std::filesystem::path& entry, bool enabled, const std::filesystem::path& executable);

// An Exec argument quoted as the Desktop Entry specification asks (and escaped as a string value).
std::string QuoteExecArgument(std::string_view argument);

}  // namespace tessaly::state
