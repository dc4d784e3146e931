// The standalone web server: a small multi-threaded HTTP/1.1 file server with
// Digest authentication, CGI and server-side includes, written without Qt.
// Plain functions on a server_context; integer results are 1 success,
// 0 failure, -1 unknown or bad input. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <cstdio>

struct server_context;
struct client_connection;

struct ws_header
{
    char *name;
    char *value;
};

struct request_info
{
    char *request_method;
    char *uri;            // decoded in place
    char *query_string;   // behind "?", or null
    const char *post_data;
    char *remote_user;
    uint32_t remote_ip;   // host order
    int remote_port;
    int post_data_len;
    int http_version_major;
    int http_version_minor;
    int status_code;
    int num_headers;
    ws_header http_headers[64];
};

typedef void (*ws_callback_t)(client_connection *, const request_info *, void *user_data);
typedef void (*ws_error_logger_t)(client_connection *, const request_info *, const char *message);
typedef int (*ws_password_callback_t)(char *buf, int size, int rwflag, void *user_data);

server_context *ws_start();
int ws_set_option(server_context *ctx, const char *name, const char *value);
// A copy of the option's current text (free it with ws_release), or null.
char *ws_read_option(server_context *ctx, const char *name);
void ws_shutdown(server_context *ctx);

void ws_bind_uri_handler(server_context *ctx, const char *uri_pattern, ws_callback_t func, void *user_data);
void ws_bind_auth_handler(server_context *ctx, const char *uri_pattern, ws_callback_t func, void *user_data);
void ws_bind_error_handler(server_context *ctx, int status, ws_callback_t func, void *user_data);
void ws_set_error_logger(server_context *ctx, ws_error_logger_t func);
void ws_set_key_password_handler(server_context *ctx, ws_password_callback_t func);

void ws_grant_access(client_connection *conn);
const char *ws_header_value(const client_connection *conn, const char *name);
char *ws_form_value(const client_connection *conn, const char *name);
void ws_release(void *text);
int ws_print(client_connection *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int ws_send_bytes(client_connection *conn, const void *data, int len);
void ws_md5_hex(char out[33], ...); // texts, ended by a null pointer
void ws_edit_password_file(server_context *ctx, const char *file, const char *user, const char *password);
const char *ws_version_text();
void ws_print_usage(FILE *stream);

// The program's own instance serves only files pushed during this run: once
// called, a request is answered only for the exact absolute paths added with
// ws_allow_path (resolved, symbolic links followed), every other path is 404;
// listings, CGI and server-side includes are switched off.
void ws_serve_only_allowed(server_context *ctx);
// Adds an exact absolute path to the allow-list; 0 when it is not absolute or
// does not name an existing file.
int ws_allow_path(server_context *ctx, const char *path);
void ws_clear_allowed_paths(server_context *ctx);
// Restricts the access list to one IPv4 peer (dotted quad); 1 on success,
// -1 when the text is not an address.
int ws_allow_only_peer(server_context *ctx, const char *ipv4);

// The port the n-th listener is bound to (0 when there is none): lets a caller
// that asked for port 0 learn the port the system chose.
int ws_listening_port(server_context *ctx, int index);

// Sets "ports" to first_port, then each next port upwards, until one binds
// (at most tries ports); the port bound, or 0 when none did.
int ws_listen_first_free(server_context *ctx, int first_port, int tries);
