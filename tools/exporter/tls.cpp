/*
 * Loads certificates and client policy into an OpenSSL context, and moves each new connection onto
 * the context that is current when its hello arrives. tls_setup_server registers take_current on
 * the server's own context; take_current copies the shared pointer out of the switch under its
 * lock and applies that context to the connection. Replacing the pointer therefore affects later
 * handshakes, while connections already moved keep the context they took.
 */
#include "tls.h"

#include <openssl/err.h>

namespace exporter {

namespace {

// Set on both the server's context and the loaded ones: OpenSSL resumes a session only under the
// id it was made with, and refuses resumption with client certificates when none is set.
const unsigned char SESSION_CONTEXT[] = "olvadi_exporter";

// Takes the oldest queued error and drops the rest, so a later failure cannot report a stale one.
std::string openssl_reason()
{
    unsigned long e = ERR_get_error();
    char text[256] = "unknown reason";
    if (e != 0)
        ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

// A policy that asks for a certificate but does not check it (Go's
// RequestClientCert and RequireAnyClientCert) accepts whatever chain comes.
int accept_any(int, X509_STORE_CTX *)
{
    return 1;
}

int take_current(SSL *ssl, int *alert, void *arg)
{
    auto *sw = static_cast<tls_switch *>(arg);
    // This copy keeps the context alive after the lock is released, even if the switch is given
    // another one meanwhile.
    std::shared_ptr<tls_context> c;
    {
        std::lock_guard<std::mutex> guard(sw->lock);
        c = sw->current;
    }
    // The connection holds its own reference to the context from here on.
    if (!c || SSL_set_SSL_CTX(ssl, c->ctx) != c->ctx) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    // SSL_set_SSL_CTX brings the certificate along but not the verify mode or the version limits,
    // which the connection copied from the server's context when it was made. Without these calls
    // the loaded policy would not apply.
    SSL_set_verify(ssl, c->verify_mode, c->check_client_cert ? nullptr : accept_any);
    SSL_set_min_proto_version(ssl, c->min_version);
    SSL_set_max_proto_version(ssl, c->max_version);
    return SSL_CLIENT_HELLO_SUCCESS;
}

} // namespace

tls_context::~tls_context()
{
    // Gives up one reference; a connection that still uses the context holds another. A half-built
    // context is released here too when loading fails.
    SSL_CTX_free(ctx);
}

std::shared_ptr<tls_context> tls_context_create(const web_config &c, std::string *error)
{
    auto fail = [&](int line, const std::string &why) {
        *error = c.file + ":" + std::to_string(line) + ": " + why;
        return nullptr;
    };
    auto t = std::make_shared<tls_context>();
    ERR_clear_error();
    t->ctx = SSL_CTX_new(TLS_server_method());
    if (!t->ctx)
        return fail(c.cert_line, "no TLS context: " + openssl_reason());
    SSL_CTX_set_options(t->ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_id_context(t->ctx, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1);
    if (SSL_CTX_use_certificate_chain_file(t->ctx, c.cert_file.c_str()) != 1)
        return fail(c.cert_line, "cert_file \"" + c.cert_file + "\" cannot be loaded: " + openssl_reason());
    if (SSL_CTX_use_PrivateKey_file(t->ctx, c.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail(c.key_line, "key_file \"" + c.key_file + "\" cannot be loaded: " + openssl_reason());
    if (SSL_CTX_check_private_key(t->ctx) != 1)
        return fail(c.key_line, "key_file \"" + c.key_file + "\" does not match cert_file: " + openssl_reason());
    if (!c.client_ca_file.empty()) {
        // The names are what the server sends to clients as acceptable issuers; the certificates
        // for checking are loaded separately from the same file.
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(c.client_ca_file.c_str());
        if (!names || SSL_CTX_load_verify_locations(t->ctx, c.client_ca_file.c_str(), nullptr) != 1) {
            if (names)
                sk_X509_NAME_pop_free(names, X509_NAME_free);
            return fail(c.client_ca_line,
                        "client_ca_file \"" + c.client_ca_file + "\" cannot be loaded: " + openssl_reason());
        }
        // The context owns the names from here on, so only the failure path above frees them.
        SSL_CTX_set_client_CA_list(t->ctx, names);
    }
    // VERIFY_PEER asks for a certificate, and FAIL_IF_NO_PEER_CERT ends the handshake when none
    // comes. Whether the chain is checked is kept apart, in check_client_cert.
    switch (c.auth) {
    case client_auth::none:
        t->verify_mode = SSL_VERIFY_NONE;
        break;
    case client_auth::request:
        t->verify_mode = SSL_VERIFY_PEER;
        break;
    case client_auth::require_any:
        t->verify_mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        break;
    case client_auth::verify_if_given:
        t->verify_mode = SSL_VERIFY_PEER;
        t->check_client_cert = true;
        break;
    case client_auth::require_and_verify:
        t->verify_mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        t->check_client_cert = true;
        break;
    }
    t->min_version = tls_version_number(c.min_version);
    // OpenSSL reads 0 as no upper limit.
    t->max_version = c.max_version.empty() ? 0 : tls_version_number(c.max_version);
    SSL_CTX_set_verify(t->ctx, t->verify_mode, t->check_client_cert ? nullptr : accept_any);
    SSL_CTX_set_min_proto_version(t->ctx, t->min_version);
    SSL_CTX_set_max_proto_version(t->ctx, t->max_version);
    return t;
}

bool tls_setup_server(SSL_CTX *server_ctx, tls_switch *sw)
{
    SSL_CTX_set_options(server_ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_id_context(server_ctx, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1);
    SSL_CTX_set_client_hello_cb(server_ctx, take_current, sw);
    return true;
}

} // namespace exporter
