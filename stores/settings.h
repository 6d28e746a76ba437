// The settings file "tandril.ini": cache duration and the three output option sets.
#pragma once

#include "nameservice/name_service.h"

#include <string>

namespace tandril {

inline constexpr int kSettingsPathCapacity = 800;

// The working directory, whatever its length (empty if it cannot be read).
std::string workingDirectory();
// A text containing '/' stays as it is; otherwise it becomes working directory + '/' + text.
std::string makeFullPath(const std::string& path);

const std::string& settingsFilePath();
void setSettingsFilePath(const std::string& path);

// Loads the cache duration and every option set (defaults for what is absent), and the
// name-service keys of section "general" into resolverConfig(). False when the file exists
// but cannot be read.
bool loadSettings(const char* path);
void saveSettings();

// Name-service settings read by the last loadSettings ("name_servers", "lookup_timeout_ms",
// "lookup_tries"); empty/0 when absent.
const ResolverConfig& resolverSettings();

} // namespace tandril
