// A Wayland client that puts content of several MIME types on the clipboard at once, as a password
// manager does when it marks a secret (wl-copy offers one type per run). It sets the selection
// through the compositor's data-control protocol, so it needs no window and no focus, and serves
// the content until another client takes the selection over.
//
// Usage: wayland_offer TYPE DATA [TYPE DATA]...
// Exits 0 once the selection has been taken over, 2 when the compositor cannot be used.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>
#include <wayland-client.h>

#include "data-control-client-protocol.h"

namespace {

struct Client {
    std::vector<std::pair<std::string, std::string>> content;
    zwlr_data_control_manager_v1* manager = nullptr;
    wl_seat* seat = nullptr;
    bool cancelled = false;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* client = static_cast<Client*>(data);
    if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
        client->manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !client->seat)
        client->seat =
            static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registry_listener{on_global, on_global_remove};

void on_send(void* data, zwlr_data_control_source_v1*, const char* mime_type, int32_t fd) {
    auto* client = static_cast<Client*>(data);
    for (const auto& [type, value] : client->content) {
        if (type != mime_type)
            continue;
        std::size_t written = 0;
        while (written < value.size()) {
            const ssize_t n = write(fd, value.data() + written, value.size() - written);
            if (n <= 0)
                break;
            written += std::size_t(n);
        }
        break;
    }
    close(fd);
}

void on_cancelled(void* data, zwlr_data_control_source_v1*) {
    static_cast<Client*>(data)->cancelled = true;
}

const zwlr_data_control_source_v1_listener source_listener{on_send, on_cancelled};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: %s TYPE DATA [TYPE DATA]...\n", argv[0]);
        return 2;
    }
    // A reader that goes away early must not end the helper.
    std::signal(SIGPIPE, SIG_IGN);
    Client client;
    for (int i = 1; i + 1 < argc; i += 2)
        client.content.emplace_back(argv[i], argv[i + 1]);

    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot connect to the Wayland compositor\n");
        return 2;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &client);
    wl_display_roundtrip(display);
    if (!client.manager || !client.seat) {
        std::fprintf(stderr, "the compositor offers no data-control or no seat\n");
        return 2;
    }

    zwlr_data_control_source_v1* source =
        zwlr_data_control_manager_v1_create_data_source(client.manager);
    zwlr_data_control_source_v1_add_listener(source, &source_listener, &client);
    for (const auto& entry : client.content)
        zwlr_data_control_source_v1_offer(source, entry.first.c_str());
    zwlr_data_control_device_v1* device =
        zwlr_data_control_manager_v1_get_data_device(client.manager, client.seat);
    zwlr_data_control_device_v1_set_selection(device, source);

    while (!client.cancelled && wl_display_dispatch(display) != -1) {
    }
    zwlr_data_control_source_v1_destroy(source);
    zwlr_data_control_device_v1_destroy(device);
    wl_display_disconnect(display);
    return client.cancelled ? 0 : 2;
}
