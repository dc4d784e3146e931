// Who may fetch what from the program's own standalone web server: only the
// files pushed during this run, each only by the receiver it was pushed to.
// The server's worker threads ask through an authorisation handler, so the
// grants hold their own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>

struct client_connection;
struct request_info;
struct server_context;

class PushedFileAccess
{
public:
    PushedFileAccess() = default;
    PushedFileAccess(const PushedFileAccess &) = delete;
    PushedFileAccess &operator=(const PushedFileAccess &) = delete;

    // Switches the server to pushed files only (no listing, CGI or includes) and
    // refuses every peer until the first grant. The object must outlive the server.
    void install(server_context *ctx);

    // Lets the receiver at receiverIpv4 fetch the file at the absolute localPath.
    // False (and nothing granted) when the path names no existing file or the
    // address is no IPv4 literal.
    bool grant(server_context *ctx, const std::string &localPath, const std::string &receiverIpv4);

    // Takes back a grant whose push never reached the receiver.
    void revoke(const std::string &localPath, const std::string &receiverIpv4);

    // Whether the request for uri (as the server decoded it) from remoteIp (host order) is granted.
    bool isGranted(const char *uri, uint32_t remoteIp) const;

private:
    static void checkRequest(client_connection *conn, const request_info *ri, void *self);

    mutable std::mutex m_mutex;
    std::set<std::pair<std::string, uint32_t>> m_grants; // resolved path, peer
    std::set<uint32_t> m_peers;
};
