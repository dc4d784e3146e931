/*
 * Ties each pushed file to the IPv4 address it was pushed to and answers web requests from that
 * table. A grant and a request both pass through resolvedPath, so the stored and the requested
 * path are compared in one canonical spelling. Two checks apply: the server's acl option lists the
 * addresses that were given something, and checkRequest looks up the exact pair of path and
 * address. install comes before the first grant, as it resets the acl to refuse everyone.
 */
#include "ui/pushedfileaccess.h"

#include "web/standalone/webserver.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The file the server opens for a decoded URI under the empty root: back
// slashes read as separators and repeated separators as one.
std::string resolvedPath(const char *uri)
{
    std::string path;
    for (const char *p = uri; *p; ++p) {
        const char c = *p == '\\' ? '/' : *p;
        // Compared with the output so far, so mixed runs collapse too: /a\\/b.txt becomes
        // /a/b.txt.
        if (c == '/' && !path.empty() && path.back() == '/')
            continue;
        path += c;
    }
    char resolved[PATH_MAX];
    // A relative path is refused, since realpath would take it from the working directory.
    // realpath also fails for a missing file and follows links and .. parts, so the result names
    // the real file.
    if (path.empty() || path[0] != '/' || !::realpath(path.c_str(), resolved))
        return std::string();
    return resolved;
}

bool parseIpv4(const std::string &text, uint32_t *hostOrder)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *hostOrder = ntohl(a.s_addr);
    return true;
}

std::string dotted(uint32_t hostOrder)
{
    in_addr a{};
    a.s_addr = htonl(hostOrder);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} // namespace

void PushedFileAccess::install(server_context *ctx)
{
    ws_serve_only_allowed(ctx);
    ws_set_option(ctx, "acl", "-0.0.0.0/0");
    ws_bind_auth_handler(ctx, "*", &PushedFileAccess::checkRequest, this);
}

bool PushedFileAccess::grant(server_context *ctx, const std::string &localPath, const std::string &receiverIpv4)
{
    uint32_t peer = 0;
    if (!parseIpv4(receiverIpv4, &peer))
        return false;
    const std::string resolved = resolvedPath(localPath.c_str());
    if (resolved.empty() || ws_allow_path(ctx, resolved.c_str()) != 1)
        return false;

    std::string acl = "-0.0.0.0/0";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A set: the same file pushed twice to one receiver is a single entry, which one revoke
        // removes.
        m_grants.insert({resolved, peer});
        m_peers.insert(peer);
        for (uint32_t p : m_peers)
            acl += ",+" + dotted(p);
    }
    // Receivers that were given nothing are refused at the door.
    ws_set_option(ctx, "acl", acl.c_str());
    return true;
}

void PushedFileAccess::revoke(const std::string &localPath, const std::string &receiverIpv4)
{
    uint32_t peer = 0;
    if (!parseIpv4(receiverIpv4, &peer))
        return;
    const std::string resolved = resolvedPath(localPath.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_peers keeps the address, so the acl still lists this receiver and checkRequest refuses the
    // file.
    m_grants.erase({resolved, peer});
}

bool PushedFileAccess::isGranted(const char *uri, uint32_t remoteIp) const
{
    const std::string resolved = resolvedPath(uri);
    if (resolved.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_grants.count({resolved, remoteIp}) != 0;
}

void PushedFileAccess::checkRequest(client_connection *conn, const request_info *ri, void *self)
{
    const bool reading = std::strcmp(ri->request_method, "GET") == 0 || std::strcmp(ri->request_method, "HEAD") == 0;
    if (reading && static_cast<const PushedFileAccess *>(self)->isGranted(ri->uri, ri->remote_ip)) {
        ws_grant_access(conn);
        return;
    }
    // The same answer as for a file that is not there: nothing tells a stranger what exists.
    static const char kBody[] = "File not found";
    // sizeof counts the closing zero, so 15 - 1 gives the 14 bytes of the body.
    ws_print(conn, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
             int(sizeof kBody - 1), kBody);
}
