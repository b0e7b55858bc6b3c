#include "peer_owner.h"

#include <QFile>
#include <QList>
#include <QtEndian>
#include <cstring>

namespace {

struct Endpoint {
    QHostAddress address;
    quint16 port = 0;
};

// "0100007F:270F" (tcp) or 32 hex digits and a port (tcp6). The kernel prints each 32-bit word
// of the address as the CPU reads its bytes in network order, and the port in host order.
std::optional<Endpoint> parse_endpoint(const QByteArray& text) {
    const qsizetype colon = text.indexOf(':');
    if (colon != 8 && colon != 32)
        return std::nullopt;
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok, 16);
    if (!ok || port > 0xffff)
        return std::nullopt;
    quint8 bytes[16];
    for (qsizetype word = 0; word < colon / 8; ++word) {
        const quint32 value = text.mid(word * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        std::memcpy(bytes + word * 4, &value, 4);
    }
    Endpoint endpoint;
    endpoint.port = quint16(port);
    if (colon == 8)
        endpoint.address.setAddress(qFromBigEndian<quint32>(bytes));
    else
        endpoint.address.setAddress(bytes);
    return endpoint;
}

bool same(const Endpoint& endpoint, const QHostAddress& address, quint16 port) {
    // An IPv6 socket that reached 127.0.0.1 is listed as ::ffff:127.0.0.1.
    return endpoint.port == port &&
           endpoint.address.isEqual(address, QHostAddress::TolerantConversion);
}

constexpr char time_wait[] = "06";

} // namespace

std::optional<uid_t> connection_peer_uid(const QHostAddress& peer, quint16 peer_port,
                                         const QHostAddress& local, quint16 local_port,
                                         const QString& proc_net) {
    for (const char* table : {"/tcp", "/tcp6"}) {
        QFile file(proc_net + QLatin1String(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Read whole, as the kernel makes it; its size shows as 0.
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() < 8 || fields[3] == time_wait)
                continue;
            const std::optional<Endpoint> own = parse_endpoint(fields[1]);
            const std::optional<Endpoint> remote = parse_endpoint(fields[2]);
            if (!own || !remote || !same(*own, peer, peer_port) ||
                !same(*remote, local, local_port))
                continue;
            bool ok = false;
            const uint uid = fields[7].toUInt(&ok);
            if (ok)
                return uid_t(uid);
        }
    }
    return std::nullopt;
}
