// TLS for the HTTP server, from the web configuration: a context per loaded
// file (certificate, key, client CAs, versions, client certificate policy),
// and a switch that every new connection consults during its handshake, so
// that a reload takes new certificates without closing the listening port.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>

#include "web_config.h"

namespace exporter {

struct tls_context {
    SSL_CTX *ctx = nullptr; // holds the certificate, the key and the client CAs
    int verify_mode = SSL_VERIFY_NONE;
    bool check_client_cert = false; // false: a client certificate is taken unchecked
    int min_version = 0, max_version = 0;
    ~tls_context();
};

// Reads the certificate, key and client CA files of the configuration.
// Null with `error` set to "FILE:LINE: why" (the line of the setting whose
// file failed) when one cannot be loaded or the key does not match.
std::shared_ptr<tls_context> tls_context_create(const web_config &c, std::string *error);

struct tls_switch {
    std::mutex lock;
    std::shared_ptr<tls_context> current; // under lock
};

// Sets up the HTTP server's own context (cpp-httplib hands it over when the
// server is made) to take, at each client's hello, the context current in
// `sw` at that moment. `sw` must outlive the server.
bool tls_setup_server(SSL_CTX *server_ctx, tls_switch *sw);

} // namespace exporter
