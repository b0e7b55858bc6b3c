#include "cloud_backend.h"
// Placeholder until the real client lands.
namespace {
CloudClientFactory& factory_slot() {
    static CloudClientFactory factory;
    return factory;
}
} // namespace
std::unique_ptr<CloudClient> make_client(const std::optional<QString>& url,
                                         const std::optional<QString>& anon_key) {
    if (factory_slot())
        return factory_slot()(url, anon_key);
    throw CloudError("cloud client not available");
}
void set_cloud_client_factory(CloudClientFactory factory) { factory_slot() = std::move(factory); }
