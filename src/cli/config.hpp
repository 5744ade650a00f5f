#pragma once
// The configuration file: everything the laptop keeps about its enrollment, in one small JSON
// file (~/.corvane/corvane.json unless CORVANE_CONFIG names another). Its directory, the
// configuration directory, also holds the credential files and the stored bindings. Every
// command reads it afresh; enrollment and cluster selection rewrite it whole.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "error/error.hpp"
#include "json/json.hpp"

namespace corvane::cli {

struct Config {
  std::string AppURL;          // control-plane base URL used for enrollment, no trailing "/"
  std::string BrokerURL;       // where every tunnel is dialled; set by enrollment
  std::string DeviceID;        // the device's name, its identity on every tunnel
  std::string Cluster;         // the current target cluster
  std::string DeviceCertPath;  // PEM files written by enrollment
  std::string DeviceKeyPath;
  std::string CACertPath;
  // The journal of tool calls (`corvane log`); on unless set to false.
  std::optional<bool> Journal;

  static constexpr std::string_view jsonName = "Config";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("app_url", &Config::AppURL),
        json::field("broker_url", &Config::BrokerURL),
        json::field("device_id", &Config::DeviceID),
        json::field("cluster", &Config::Cluster, json::omitEmpty),
        json::field("device_cert_path", &Config::DeviceCertPath, json::omitEmpty),
        json::field("device_key_path", &Config::DeviceKeyPath, json::omitEmpty),
        json::field("ca_cert_path", &Config::CACertPath, json::omitEmpty),
        json::field("journal", &Config::Journal, json::omitEmpty),
    };
  }

  // Writes the record to ConfigPath() atomically (temporary file, then rename), creating the
  // configuration directory with mode 0700 and the file with 0600. On failure the previous
  // file is untouched.
  Result<void> Save() const;
};

// CORVANE_CONFIG when set and not empty, used as given; else $HOME/.corvane/corvane.json;
// else ".corvane.json" in the working directory.
std::string ConfigPath();

// The directory part of ConfigPath().
std::string configDir();

struct LoadedConfig {
  // The file system's own error when the file cannot be read ("open <path>: ..."), the
  // refusal of a file that is not the user's own small regular file (fs::readOwnFile; a link
  // of the user's own is followed), or "parse <path>: <reason>" when it is not a valid
  // configuration.
  Result<Config> config;
  // Always set, so a failure can name the file that was tried.
  std::string path;
};
LoadedConfig LoadConfig();

// Writes "zeq: warning: <what> <path> is accessible to other users (mode 0755); it should be
// 0700" on standard error when `path` grants any access beyond its owner. Nothing is changed:
// the directory may be one the user chose for more than this program (CORVANE_CONFIG in the
// home directory or /tmp), and the files written into it are 0600 whatever its mode.
void warnIfOpenToOthers(std::string_view what, const std::string& path, unsigned wanted_mode);

// `value`, or `fallback` when it is empty.
std::string emptyAs(std::string_view value, std::string_view fallback);

}  // namespace corvane::cli
