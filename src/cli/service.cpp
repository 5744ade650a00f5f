// `corvane service`: the cluster's service catalog from the terminal. `bind` collects the
// values a service declares, hiding everything typed (whether a value is secret cannot be told
// from its name: DATABASE_URL holds a password too), or takes them from the shell environment
// after naming each variable it reads, and either sends them to one sandbox at once or stores
// them as a cluster default that `stdio` applies to every new sandbox. Values are never
// printed: they reach only the request body or the stored file.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/binds.hpp"
#include "cli/commands.hpp"
#include "cli/config.hpp"
#include "cli/die.hpp"
#include "cli/flags.hpp"
#include "cli/names.hpp"
#include "cli/oneshot.hpp"
#include "cli/prompt.hpp"
#include "cli/staged.hpp"
#include "platform/client.hpp"
#include "text/escape.hpp"
#include "text/quote.hpp"

namespace corvane::cli {
namespace {

std::string noClusterSet() { return "no cluster set; " + runClusterUseFirst(); }

void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
void err(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

// A word from the catalog as the terminal shows it.
std::string shown(std::string_view remote) {
  return text::escapeControls(remote, text::LineBreaks::escape);
}

std::string join(const std::vector<std::string>& words) {
  std::string s;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) s += ' ';
    s += words[i];
  }
  return s;
}

// A name a shell can export: a letter or "_", then letters, digits and "_". Anything else
// could not have been set by the user's shell, and could hide itself when printed.
bool isVariableName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// The catalog service named `service`, with the members of its `extra` laid over it. Every
// failure reads as the message after "fetch catalog: ".
Result<std::optional<platform::CatalogService>> fetchCatalogService(const std::string& service) {
  auto loaded = LoadConfig();
  if (!loaded.config) return loaded.config.error();
  auto found = oneShot<std::optional<platform::CatalogService>>(
      *loaded.config,
      [service](const platform::Client& c) { return c.FindService(nullptr, service); });
  if (found) return std::move(*found);
  const OneShotFailure& f = found.error();
  if (f.dial) return *f.dial;
  if (f.call.step == platform::CallError::Step::status) {
    return errorf("catalog status={} body={}", f.call.status, f.call.body);
  }
  return f.call.cause;
}

// The current cluster, whose bindings the store commands work on; none, with the reason
// printed, when the configuration does not load or names no cluster.
std::optional<std::string> storeCluster() {
  auto loaded = LoadConfig();
  if (!loaded.config) {
    die("load config: {}", loaded.config.error());
    return std::nullopt;
  }
  if (loaded.config->Cluster.empty()) {
    die("{}", noClusterSet());
    return std::nullopt;
  }
  return loaded.config->Cluster;
}

int serviceListCLI() {
  auto services = listOrDie<std::vector<platform::CatalogService>>(
      [](const platform::Client& c) { return c.ListServices(nullptr); }, "fetch catalog");
  if (!services) return 1;
  if (services->empty()) {
    out("(catalog has no services)\n");
    return 0;
  }
  std::string listing;
  for (const auto& s : *services) {
    // Every word of the listing is the platform's: none may act on the terminal.
    listing += fmt::format("{:<12} {}\n", shown(s.Name), shown(s.Description));
    if (s.EnvVarsDeclared == 0) continue;
    listing += fmt::format("             env: {}\n", shown(join(s.EnvVars)));
  }
  out(listing);
  return 0;
}

int serviceBindCLI(Args args) {
  std::string sandbox;
  bool from_env = false;
  FlagSet flags(command("service bind"));
  flags.stringVar(&sandbox, "sandbox", "",
                  "one-shot bind: target this sandbox only (omit to store as cluster default)");
  flags.boolVar(&from_env, "from-env", false,
                "read values from the current shell env instead of prompting");
  auto split = splitFlagsAndPositionals(args);
  if (!flags.parse(split.flags)) return 2;
  if (split.positionals.size() != 1) {
    die("{} [--sandbox <id>] <service> [--from-env]", command("service bind"));
    return 1;
  }
  const std::string& service = split.positionals[0];

  auto entry = fetchCatalogService(service);
  if (!entry) {
    die("fetch catalog: {}", entry.error());
    return 1;
  }
  if (!*entry) {
    die("service {} not in cluster catalog (try `{}`)", text::quote(service),
        command("service list"));
    return 1;
  }
  const std::vector<std::string>& names = (*entry)->EnvVars;
  if ((*entry)->EnvVarsDeclared == 0) {
    die("catalog entry for {} has no env_vars declared", text::quote(service));
    return 1;
  }

  if (from_env) {
    // The catalog comes from the platform and may ask for anything the shell holds (a
    // GITHUB_TOKEN, an SSH_AUTH_SOCK): only the plain variable names the service's own entry
    // declares are read, and each is named before any value is.
    std::vector<std::string> reading;
    for (const auto& name : names) {
      if (name.empty()) continue;
      if (!isVariableName(name)) {
        die("catalog entry for {} declares {}, which is not a variable name; nothing was read",
            text::quote(service), text::quote(name));
        return 1;
      }
      if (std::find(reading.begin(), reading.end(), name) == reading.end()) {
        reading.push_back(name);
      }
    }
    if (!reading.empty()) {
      dieMessage(fmt::format("reading {} from the environment for service {}", join(reading),
                             text::quote(service)));
    }
  }

  std::map<std::string, std::string> values;
  for (const auto& name : names) {
    if (name.empty()) continue;
    if (from_env) {
      const char* v = std::getenv(name.c_str());
      if (v == nullptr || *v == '\0') {
        die("env var {} not set in current shell", name);
        return 1;
      }
      values[name] = v;
      continue;
    }
    auto value = promptValue(name, true);
    if (!value) {
      die("read {}: {}", name, value.error());
      return 1;
    }
    if (value->empty()) {
      err(fmt::format("(skipped {} — empty)\n", shown(name)));
      continue;
    }
    values[name] = std::move(*value);
  }
  if (values.empty()) {
    die("no values supplied; aborting bind");
    return 1;
  }
  const std::string& version = (*entry)->Version;
  const std::size_t count = values.size();

  if (!sandbox.empty()) {
    out(fmt::format("{}: sandbox={} service={} ({} vars, one-shot)\n", command("service bind"),
                    sandbox, service, count));
    for (const auto& [name, value] : values) rememberStaged(name, value);
    const platform::StoredBindingRequest body{service, std::move(values), version};
    return callProvisioner([sandbox, body](const platform::Client& c) {
      return c.BindValues(nullptr, sandbox, body);
    });
  }

  const auto stored = storeCluster();
  if (!stored) return 1;
  const std::string& cluster = *stored;
  if (auto r = saveBind(cluster, StoredBind{service, version, std::move(values)}); !r) {
    die("save bind: {}", r.error());
    return 1;
  }
  out(fmt::format("{}: cluster={} service={} ({} vars, stored)\n", command("service bind"),
                  shown(cluster), service, count));
  err("  applied automatically to every new sandbox in this cluster.\n");
  return 0;
}

int serviceBindsListCLI() {
  const auto stored = storeCluster();
  if (!stored) return 1;
  const std::string& cluster = *stored;
  auto binds = listBinds(cluster);
  if (!binds) {
    die("list binds: {}", binds.error());
    return 1;
  }
  if (binds->empty()) {
    out(fmt::format("(no cluster defaults stored for {})\n", shown(cluster)));
    err(fmt::format("  run `{}` to stage one.\n", command("service bind <service>")));
    return 0;
  }
  std::string listing =
      fmt::format("cluster={}, stored at {}\n\n", shown(cluster), shown(bindsDir(cluster)));
  for (const auto& b : *binds) {
    std::vector<std::string> names;
    if (b.Env) {
      for (const auto& kv : *b.Env) names.push_back(kv.first);  // a map: already sorted
    }
    listing += fmt::format("{:<12} {}\n", b.Service, join(names));
  }
  out(listing);
  return 0;
}

int serviceUnbindCLI(Args args) {
  if (args.size() != 1) {
    die("{}", command("service unbind <service>"));
    return 1;
  }
  const auto stored = storeCluster();
  if (!stored) return 1;
  const std::string& cluster = *stored;
  if (auto r = deleteBind(cluster, args[0]); !r) {
    die("delete: {}", r.error());
    return 1;
  }
  out(fmt::format("{}: cluster={} service={} removed\n", command("service unbind"), shown(cluster),
                  args[0]));
  return 0;
}

}  // namespace

int cmdService(Args args) {
  if (args.empty()) {
    err(fmt::format("{}: need a subcommand (list|bind|binds|unbind)\n", command("service")));
    return 2;
  }
  const std::string& word = args[0];
  Args rest = args.subspan(1);
  if (word == "list") return serviceListCLI();
  if (word == "bind") return serviceBindCLI(rest);
  if (word == "binds") return serviceBindsListCLI();
  if (word == "unbind") return serviceUnbindCLI(rest);
  die("{}: unknown subcommand {}", command("service"), text::quote(word));
  return 1;
}

}  // namespace corvane::cli
