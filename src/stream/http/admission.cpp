// The Server's admission when a pool is full: what each client address
// holds of the streams' share and of the requests' places, and whom a
// waiting client's place is taken from (a response nobody reads, else the
// address holding more than its share). Loopback is an address like any
// other. It never evicts for an address already at its share, and never
// resets a connection whose output is all taken (that one is closed).
#include <sys/socket.h>

#include <algorithm>

#include "stream/http/server.hpp"
#include "stream/http/server_internal.hpp"

namespace velmaris::stream {

using namespace server_internal;

void Server::hold(const std::string& peer, int requests, int streams) {
    Holding& holding = holdings_[peer];
    holding.requests = static_cast<std::size_t>(static_cast<long>(holding.requests) + requests);
    holding.streams = static_cast<std::size_t>(static_cast<long>(holding.streams) + streams);
    if (holding.requests == 0 && holding.streams == 0) holdings_.erase(peer);
}

void Server::drop(Connection& connection, const std::string& why) {
    log(kInfo, "dropped " +
                   std::string(connection.phase == Phase::stream ? "stream client " : "client ") +
                   connection.peer + ": " + why);
    // Reset rather than close when output is left: the kernel would otherwise
    // keep it (megabytes, for a state document) for as long as the peer
    // trickles it out.
    if (!connection.output.empty() || connection.bytes_taken != connection.bytes_written) {
        linger abort{1, 0};
        setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close_connection(connection);
}

Connection* Server::least_read(const std::string& peer, bool stream) const {
    Connection* found = nullptr;
    for (const auto& [raw, connection] : connections_) {
        if ((connection->phase == Phase::stream) != stream) continue;
        if (!peer.empty() && connection->peer != peer) continue;
        if (found == nullptr || connection->last_progress < found->last_progress) found = raw;
    }
    return found;
}

std::string Server::over_share(const std::string& peer, bool streams) const {
    // The pool is divided evenly between the addresses holding a place in it
    // and the one asking for a place.
    const std::size_t pool = streams ? stream_cap_ : connection_cap_ - streams_.size();
    std::size_t addresses = 0, mine = 0, most = 0;
    std::string holder;
    for (const auto& [address, holding] : holdings_) {
        const std::size_t held = streams ? holding.streams : holding.requests;
        if (held == 0) continue;
        ++addresses;
        if (address == peer) {
            mine = held;
        } else if (held > most) {
            most = held;
            holder = address;
        }
    }
    if (mine == 0) ++addresses;
    const std::size_t share = std::max<std::size_t>(1, pool / std::max<std::size_t>(1, addresses));
    return mine < share && most > share ? holder : std::string();
}

bool Server::make_room(const std::string& peer) {
    if (evict_idle()) return true;
    // A response whose peer took nothing for a while holds a place nobody uses.
    Connection* unread = least_read(std::string(), false);
    if (unread != nullptr && now_ - unread->last_progress >= unread_after_ &&
        (!unread->output.empty() || unread->bytes_taken != unread->bytes_written)) {
        drop(*unread, "its response was not read, and " + peer + " waited for a place");
        return true;
    }
    const std::string holder = over_share(peer, false);
    if (holder.empty()) return false;
    drop(*least_read(holder, false), "it held more than its share, and " + peer + " waited");
    return true;
}

bool Server::make_stream_room(const Connection& connection) {
    const std::string holder = over_share(connection.peer, true);
    if (holder.empty()) return false;
    drop(*least_read(holder, true),
         "it held more than its share of streams, and " + connection.peer + " waited");
    return true;
}

}  // namespace velmaris::stream
