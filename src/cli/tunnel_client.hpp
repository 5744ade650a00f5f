#pragma once
// The clients whose requests travel over a tunnel: the HTTP client with the current cluster
// stamped on every request, and the platform API client over it, addressed to the tunnel's
// placeholder provisioner URL. The one place the commands wire the platform onto a tunnel.

#include <memory>
#include <string>

#include "http/client.hpp"
#include "platform/client.hpp"
#include "tunnel/transport.hpp"

namespace corvane::cli {

// Requests travel over `rt`'s session with `cluster` stamped on them.
std::shared_ptr<http::Client> newTunnelHTTPClient(std::shared_ptr<tunnel::RoundTripper> rt,
                                                  std::string cluster);

// The platform API client over `http_client` (a tunnel HTTP client), sending no API key.
std::shared_ptr<platform::Client> newTunnelPlatformClient(std::shared_ptr<http::Client> http_client,
                                                          platform::PostCreateHookFn hook = {});

}  // namespace corvane::cli
