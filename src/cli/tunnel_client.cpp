#include "cli/tunnel_client.hpp"

#include <utility>

#include "platform/cluster_stamp.hpp"

namespace corvane::cli {

std::shared_ptr<http::Client> newTunnelHTTPClient(std::shared_ptr<tunnel::RoundTripper> rt,
                                                  std::string cluster) {
  return std::make_shared<http::Client>(
      std::make_shared<platform::clusterStampedRT>(std::move(rt), std::move(cluster)));
}

std::shared_ptr<platform::Client> newTunnelPlatformClient(std::shared_ptr<http::Client> http_client,
                                                          platform::PostCreateHookFn hook) {
  // No API key inside the tunnel: the device is known by the tunnel it dialled.
  return platform::NewClient(std::string(tunnel::kPlaceholderBaseURL), "", std::move(http_client),
                             std::move(hook));
}

}  // namespace corvane::cli
