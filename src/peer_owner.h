#pragma once

#include <QHostAddress>
#include <QString>
#include <optional>
#include <sys/types.h>

// The user that owns the other end of a TCP connection made on this computer: the socket listed
// in <proc_net>/tcp or tcp6 whose own end is `peer` and whose remote end is `local` (this end).
// Nothing when no such socket is listed: it is gone, or in TIME_WAIT, which has no owner any more.
// Linux only.
std::optional<uid_t> connection_peer_uid(const QHostAddress& peer, quint16 peer_port,
                                         const QHostAddress& local, quint16 local_port,
                                         const QString& proc_net = QStringLiteral("/proc/net"));
