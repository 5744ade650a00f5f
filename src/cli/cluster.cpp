// `corvane cluster`: the device's target cluster. The list comes straight from the broker over
// mutual TLS, not through a tunnel: a tunnel needs a cluster already, this request needs none.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/block_on.hpp"
#include "cli/broker.hpp"
#include "cli/commands.hpp"
#include "cli/config.hpp"
#include "cli/die.hpp"
#include "cli/names.hpp"
#include "cli/prompt.hpp"
#include "http/direct_transport.hpp"
#include "platform/client.hpp"
#include "text/escape.hpp"
#include "text/quote.hpp"

namespace corvane::cli {
namespace {

// Writes the bytes exactly as given, with no format interpretation and no added newline.
void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// A word of the broker's as the terminal shows it.
std::string shown(std::string_view remote) {
  // Control characters and line breaks from the broker are escaped, so a cluster id cannot move
  // the cursor or fake extra lines in the listing.
  return text::escapeControls(remote, text::LineBreaks::escape);
}

// The broker's clusters, in its order.
Result<std::vector<platform::ClusterInfo>> fetchClusters(const Config& cfg) {
  // Checks for broker_url and both device credential paths before any connection, so each missing
  // piece gets its own message.
  if (auto usable = requireTunnelConfig(cfg, BrokerUse::clusterList); !usable)
    return usable.error();
  auto tls = buildClientTLS(cfg);
  if (!tls) return tls.error().wrap("build client TLS");
  // A direct transport carrying the device TLS context reaches the broker itself; no tunnel is
  // involved.
  const auto broker = platform::NewClient(
      cfg.BrokerURL, "",
      std::make_shared<http::Client>(std::make_shared<http::DirectTransport>(std::move(*tls))));
  // blockOn runs the request to completion on a private io_context, so this function returns
  // synchronously.
  return blockOn(broker->ListClusters(nullptr));
}

// An answer of the picker: a decimal integer with an optional sign, nothing else.
bool parseChoice(const std::string& answer, long long& n) {
  if (answer.empty()) return false;
  // The digit check rejects input that strtoll alone would accept, such as " 2" with leading
  // whitespace.
  std::size_t i = (answer[0] == '+' || answer[0] == '-') ? 1 : 0;
  if (i == answer.size()) return false;
  for (std::size_t k = i; k < answer.size(); ++k) {
    if (answer[k] < '0' || answer[k] > '9') return false;
  }
  // errno is cleared so that ERANGE from an overflowing value such as 99999999999999999999 can be
  // detected; such input returns false.
  errno = 0;
  char* end = nullptr;
  n = std::strtoll(answer.c_str(), &end, 10);
  return errno == 0 && end == answer.c_str() + answer.size();
}

int setCluster(Config cfg, const std::string& name) {
  cfg.Cluster = name;
  if (auto r = cfg.Save(); !r) {
    die("save config: {}", r.error());
    return 1;
  }
  out(fmt::format("{}cluster set to {}\n", log::kPrefix, text::quote(name)));
  return 0;
}

int clusterPick() {
  auto loaded = LoadConfig();
  if (!loaded.config) {
    die("load config: {} ({})", loaded.config.error(), runInitFirst());
    return 1;
  }
  const Config& cfg = *loaded.config;
  auto clusters = fetchClusters(cfg);
  if (!clusters) {
    die("fetch cluster list: {}", clusters.error());
    return 1;
  }
  if (clusters->empty()) {
    out("No clusters online. Ask your operator to start one and try again.\n");
    return 1;
  }
  std::string listing = "Available clusters:\n";
  // The default is the first entry, or the current cluster's position when the broker lists it.
  std::size_t def = 1;
  for (std::size_t i = 0; i < clusters->size(); ++i) {
    const bool current = (*clusters)[i].ID == cfg.Cluster;
    if (current) def = i + 1;
    listing +=
        fmt::format("  {}) {}{}\n", i + 1, shown((*clusters)[i].ID), current ? " (current)" : "");
  }
  listing += "\n";
  out(listing);
  std::string answer = prompt(fmt::format("Select cluster [{}]: ", def));
  std::size_t choice = def;
  if (!answer.empty()) {
    long long n = 0;
    // With three clusters, "0", "4" and "-1" are all refused; an empty answer keeps the default.
    if (!parseChoice(answer, n) || n < 1 || n > static_cast<long long>(clusters->size())) {
      die("invalid selection {}", text::quote(answer));
      return 1;
    }
    choice = static_cast<std::size_t>(n);
  }
  // choice is 1-based, hence the subtraction.
  return setCluster(cfg, (*clusters)[choice - 1].ID);
}

int clusterUse(const std::string& name) {
  auto loaded = LoadConfig();
  if (!loaded.config) {
    die("load config: {} ({})", loaded.config.error(), runInitFirst());
    return 1;
  }
  // The name is saved as given, without checking it against the broker's list.
  return setCluster(*loaded.config, name);
}

int clusterCurrent() {
  auto loaded = LoadConfig();
  if (!loaded.config) {
    die("load config: {}", loaded.config.error());
    return 1;
  }
  if (loaded.config->Cluster.empty()) {
    out(fmt::format("(no cluster set — run `{}` to pick one)\n", command("cluster")));
  } else {
    out(shown(loaded.config->Cluster) + "\n");
  }
  return 0;
}

int clusterLs() {
  auto loaded = LoadConfig();
  if (!loaded.config) {
    die("load config: {}", loaded.config.error());
    return 1;
  }
  auto clusters = fetchClusters(*loaded.config);
  if (!clusters) {
    die("fetch cluster list: {}", clusters.error());
    return 1;
  }
  // Unlike the picker, an empty list is not a failure here and exits 0.
  if (clusters->empty()) {
    out("(no clusters online)\n");
    return 0;
  }
  std::string listing;
  for (const auto& c : *clusters) {
    // The escaped id is left-aligned in 30 columns, and the configured cluster gets a trailing
    // "*".
    listing += fmt::format("{:<30} {}{}\n", shown(c.ID), shown(c.ConnectedAgo),
                           c.ID == loaded.config->Cluster ? " *" : "");
  }
  out(listing);
  return 0;
}

}  // namespace

int cmdCluster(Args args) {
  // With no arguments the interactive picker runs.
  if (args.empty()) return clusterPick();
  const std::string& word = args[0];
  if (word == "current") return clusterCurrent();
  if (word == "ls") return clusterLs();
  if (word == "use") {
    // A missing name prints the usage form and fails; arguments after the name are ignored.
    if (args.size() < 2) {
      die("{}", command("cluster use <name>"));
      return 1;
    }
    return clusterUse(args[1]);
  }
  die("{}: unknown subcommand {}", command("cluster"), text::quote(word));
  return 1;
}

}  // namespace corvane::cli
