// A Wayland client that puts content of several MIME types on the clipboard at once, as a password
// manager does when it marks a secret (wl-copy offers one type per run). It sets the selection
// through the compositor's data-control protocol, so it needs no window and no focus, and serves
// the content until another client takes the selection over.
//
// Usage: wayland_offer TYPE DATA [TYPE DATA]... [--then-after TYPE  TYPE DATA [TYPE DATA]...]
// DATA "@repeat:N:C" stands for N bytes of the character C. After each send it prints
// "sent TYPE BYTES" on standard output (BYTES: what the reader took before it went away).
// With --then-after, the first send of the named type replaces the selection with the second
// content before the data is written, as a copy made in between by another program would.
// Exits 0 once the (last) selection has been taken over, 2 when the compositor cannot be used.

#include <algorithm>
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

using Content = std::vector<std::pair<std::string, std::string>>;

struct Client {
    Content content;
    std::string switch_after; // empty: no second content
    Content next;
    wl_display* display = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_source_v1* source = nullptr;
    bool cancelled = false;
};

void offer(Client& client);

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

std::size_t write_value(int fd, const std::string& value) {
    std::string block;
    const char* data = value.data();
    std::size_t size = value.size();
    if (value.rfind("@repeat:", 0) == 0) {
        const std::size_t colon = value.find(':', 8);
        size = std::stoull(value.substr(8, colon - 8));
        block.assign(std::min<std::size_t>(size, 1 << 16), value.at(colon + 1));
    }
    std::size_t written = 0;
    while (written < size) {
        const std::size_t left = size - written;
        const ssize_t n = block.empty() ? write(fd, data + written, left)
                                        : write(fd, block.data(), std::min(left, block.size()));
        if (n <= 0)
            break;
        written += std::size_t(n);
    }
    return written;
}

void on_send(void* data, zwlr_data_control_source_v1* source, const char* mime_type, int32_t fd) {
    auto* client = static_cast<Client*>(data);
    Content content = client->content;
    if (source == client->source && !client->switch_after.empty() &&
        client->switch_after == mime_type) {
        client->switch_after.clear();
        client->content = client->next;
        offer(*client);
    }
    for (const auto& [type, value] : content) {
        if (type != mime_type)
            continue;
        const std::size_t written = write_value(fd, value);
        std::printf("sent %s %zu\n", mime_type, written);
        std::fflush(stdout);
        break;
    }
    close(fd);
}

void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* client = static_cast<Client*>(data);
    zwlr_data_control_source_v1_destroy(source);
    if (source == client->source)
        client->cancelled = true;
}

const zwlr_data_control_source_v1_listener source_listener{on_send, on_cancelled};

// Makes a source for the client's content and sets it as the selection.
void offer(Client& client) {
    client.source = zwlr_data_control_manager_v1_create_data_source(client.manager);
    zwlr_data_control_source_v1_add_listener(client.source, &source_listener, &client);
    for (const auto& entry : client.content)
        zwlr_data_control_source_v1_offer(client.source, entry.first.c_str());
    zwlr_data_control_device_v1_set_selection(client.device, client.source);
    // Before any data is written: a reader that comes next must find the new selection.
    wl_display_flush(client.display);
}

} // namespace

int main(int argc, char** argv) {
    // A reader that goes away early must not end the helper.
    std::signal(SIGPIPE, SIG_IGN);
    Client client;
    Content* content = &client.content;
    for (int i = 1; i < argc;) {
        if (std::strcmp(argv[i], "--then-after") == 0 && i + 1 < argc && content != &client.next) {
            client.switch_after = argv[i + 1];
            content = &client.next;
            i += 2;
        } else if (i + 1 < argc) {
            content->emplace_back(argv[i], argv[i + 1]);
            i += 2;
        } else {
            break;
        }
    }
    if (client.content.empty() || (!client.switch_after.empty() && client.next.empty()) ||
        argc % 2 == 0) {
        std::fprintf(stderr,
                     "usage: %s TYPE DATA [TYPE DATA]... [--then-after TYPE TYPE DATA...]\n",
                     argv[0]);
        return 2;
    }

    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot connect to the Wayland compositor\n");
        return 2;
    }
    client.display = display;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &client);
    wl_display_roundtrip(display);
    if (!client.manager || !client.seat) {
        std::fprintf(stderr, "the compositor offers no data-control or no seat\n");
        return 2;
    }

    client.device = zwlr_data_control_manager_v1_get_data_device(client.manager, client.seat);
    offer(client);

    while (!client.cancelled && wl_display_dispatch(display) != -1) {
    }
    zwlr_data_control_device_v1_destroy(client.device);
    wl_display_disconnect(display);
    return client.cancelled ? 0 : 2;
}
