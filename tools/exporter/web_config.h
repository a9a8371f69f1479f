// The web configuration (--web.config.file), in the file format of
// Prometheus's exporter-toolkit: TLS for the HTTP server and users who may
// ask it anything, with bcrypt hashes of their passwords.
//
//   tls_server_config:
//     cert_file: server.crt        # paths relative to this file
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients-ca.crt
//     min_version: TLS12
//   basic_auth_users:
//     prometheus: $2b$10$...
//
// Every error names the file and the line.
#pragma once

#include <map>
#include <string>

namespace exporter {

// Go's tls.ClientAuthType, by the names the file takes.
enum class client_auth {
    none,               // NoClientCert
    request,            // RequestClientCert: asked for, not checked
    require_any,        // RequireAnyClientCert: needed, not checked
    verify_if_given,    // VerifyClientCertIfGiven
    require_and_verify, // RequireAndVerifyClientCert
};

struct web_config {
    std::string file; // empty: no file given, plain HTTP and no users
    bool tls = false;
    std::string cert_file, key_file, client_ca_file; // as resolved against the file's directory
    int cert_line = 0, key_line = 0, client_ca_line = 0;
    client_auth auth = client_auth::none;
    std::string min_version = "TLS12", max_version; // TLS10 to TLS13; no max_version: the newest
    std::map<std::string, std::string> users;       // name: bcrypt hash
};

// Parses the YAML text; `file` names it in messages and is the directory
// relative paths start from. False with `error` set to "FILE:LINE: why".
// The certificate files are not read here: tls_context_create reads them.
bool parse_web_config(const std::string &text, const std::string &file, web_config *out, std::string *error);
bool load_web_config(const std::string &file, web_config *out, std::string *error);

// "$2a$", "$2b$" or "$2y$", a cost of 04 to 31, "$", 22 bytes of salt and
// 31 of hash in bcrypt's base-64 alphabet.
bool valid_bcrypt_hash(const std::string &hash);

// The TLS version's OpenSSL number for "TLS10" to "TLS13", 0 for anything else.
int tls_version_number(const std::string &name);

} // namespace exporter
