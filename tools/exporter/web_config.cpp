/*
 * Turns the YAML text of the web configuration into a web_config, or into an error that names file
 * and line. parse_web_config fills a local object, passing each section to read_tls or read_users,
 * and moves it to the caller once everything has passed, so a refused file leaves the caller's
 * configuration as it was. The helpers return false after a failure has been reported through the
 * shared reader, and their callers just pass that on. Certificate files are named here but not
 * opened.
 */
#include "web_config.h"

#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>

#include "yaml_reader.h"

namespace exporter {

namespace {

// Settings of the file format that this exporter does not offer: refused by
// name, so that an operator does not believe them in force.
const std::initializer_list<const char *> NOT_OFFERED =
    {"cipher_suites", "curve_preferences", "prefer_server_cipher_suites", "client_allowed_sans", "cert",
     "key",           "http_server_config"};

// Keeps the slash, so a name can be appended directly: /etc/olvadi/web.yml gives /etc/olvadi/. A
// bare file name gives an empty text, and paths then start from the working directory.
std::string directory_of(const std::string &file)
{
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

// Succeeds without touching path or line when the key is absent or its value empty, so read_tls
// can treat both as not given by testing for an empty path.
bool read_path(reader &r, const YAML::Node &map, const char *key, const std::string &dir, std::string *path,
               int *line)
{
    const YAML::Node &n = map[key];
    if (!n)
        return true;
    std::string t;
    if (!scalar_text(r, n, key, &t))
        return false;
    if (t.empty())
        return true;
    *path = t[0] == '/' ? t : dir + t;
    *line = line_of(n);
    return true;
}

// Reads all settings first and judges their combinations afterwards, so the order of keys in the
// file does not matter. c->file must be set already, as relative paths are built from it.
bool read_tls(reader &r, const YAML::Node &n, web_config *c)
{
    if (n.IsNull())
        return true;
    if (!check_keys(r, n, "tls_server_config",
                    {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version", "max_version"},
                    NOT_OFFERED))
        return false;
    const std::string dir = directory_of(c->file);
    if (!read_path(r, n, "cert_file", dir, &c->cert_file, &c->cert_line) ||
        !read_path(r, n, "key_file", dir, &c->key_file, &c->key_line) ||
        !read_path(r, n, "client_ca_file", dir, &c->client_ca_file, &c->client_ca_line))
        return false;
    std::string auth;
    if (n["client_auth_type"]) {
        if (!scalar_text(r, n["client_auth_type"], "client_auth_type", &auth))
            return false;
        static const std::pair<const char *, client_auth> names[] =
            {{"NoClientCert", client_auth::none},
             {"RequestClientCert", client_auth::request},
             {"RequireAnyClientCert", client_auth::require_any},
             {"VerifyClientCertIfGiven", client_auth::verify_if_given},
             {"RequireAndVerifyClientCert", client_auth::require_and_verify}};
        // An empty value counts as not given and leaves c->auth at its default.
        bool known = auth.empty();
        for (auto [name, value] : names)
            if (auth == name) {
                c->auth = value;
                known = true;
            }
        if (!known)
            return r.fail(n["client_auth_type"],
                          "client_auth_type \"" + auth +
                              "\" is none of NoClientCert, RequestClientCert, RequireAnyClientCert, "
                              "VerifyClientCertIfGiven, RequireAndVerifyClientCert");
    }
    for (const char *key : {"min_version", "max_version"}) {
        if (!n[key])
            continue;
        std::string v;
        if (!scalar_text(r, n[key], key, &v))
            return false;
        // tls_version_number returns 0 for a name it does not know, an empty one included.
        if (tls_version_number(v) == 0)
            return r.fail(n[key], std::string(key) + " \"" + v + "\" is none of TLS10, TLS11, TLS12, TLS13");
        (std::string(key) == "min_version" ? c->min_version : c->max_version) = v;
    }
    // An unset maximum is no limit and is not compared. The comparison relies on OpenSSL's version
    // numbers rising from TLS 1.0 to 1.3.
    if (!c->max_version.empty() && tls_version_number(c->max_version) < tls_version_number(c->min_version))
        return r.fail(n["max_version"] ? n["max_version"] : n,
                      "max_version " + c->max_version + " is below min_version " + c->min_version);
    // As the exporter-toolkit does: a section with none of these four
    // leaves the server on plain HTTP.
    if (c->cert_file.empty() && c->key_file.empty() && c->client_ca_file.empty() && auth.empty())
        return true;
    // Any one of the four settings makes the certificate and key mandatory. Even client_auth_type:
    // NoClientCert on its own gets here, because auth holds the text and not the policy, and is
    // refused.
    if (c->cert_file.empty())
        return r.fail(n, "tls_server_config needs cert_file");
    if (c->key_file.empty())
        return r.fail(n, "tls_server_config needs key_file");
    const bool verifies = c->auth == client_auth::verify_if_given || c->auth == client_auth::require_and_verify;
    if (verifies && c->client_ca_file.empty())
        return r.fail(n["client_auth_type"], "client_auth_type " + auth + " needs client_ca_file");
    if (!c->client_ca_file.empty() && c->auth == client_auth::none)
        return r.fail(n["client_ca_file"],
                      "client_ca_file is given without a client_auth_type that checks client certificates");
    // Set after all the checks, so tls being true means that both cert_file and key_file are
    // given.
    c->tls = true;
    return true;
}

// Adds the users one by one and stops at the first bad entry; those added before it go no further,
// since the caller then drops the whole configuration.
bool read_users(reader &r, const YAML::Node &n, web_config *c)
{
    if (n.IsNull())
        return true;
    if (!n.IsMap())
        return r.fail(n, "basic_auth_users must be a mapping of user names to bcrypt hashes");
    for (auto it = n.begin(); it != n.end(); ++it) {
        std::string name, hash;
        if (!scalar_text(r, it->first, "a user name", &name) || !scalar_text(r, it->second, "a password hash", &hash))
            return false;
        // Basic authentication joins name and password with a ':', so a name containing one could
        // not be told from the start of a password. The cast matters where char is signed: bytes
        // of 0x80 and above would be negative and count as control bytes.
        if (name.empty() || name.find(':') != std::string::npos ||
            std::any_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }))
            return r.fail(it->first, "user name \"" + name + "\" must be non-empty, without ':' or control bytes");
        // Checked by hand because emplace would silently keep the first hash and ignore the
        // second.
        if (c->users.count(name))
            return r.fail(it->first, "user \"" + name + "\" given twice");
        // The hash itself is never repeated in a message.
        if (!valid_bcrypt_hash(hash))
            return r.fail(it->second, "the password of user \"" + name +
                                          "\" is not a bcrypt hash ($2b$, $2y$ or $2a$, cost 04 to 31, 60 bytes)");
        c->users.emplace(name, hash);
    }
    return true;
}

} // namespace

// The fixed layout is "$2b$04$", 7 bytes, then 53 of salt and hash. The length is tested first, so
// the indexing that follows stays within the text.
bool valid_bcrypt_hash(const std::string &h)
{
    if (h.size() != 60 || h[0] != '$' || h[1] != '2' || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') || h[3] != '$' ||
        h[6] != '$')
        return false;
    if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9')
        return false;
    int cost = (h[4] - '0') * 10 + (h[5] - '0');
    // The digit test still lets 00 to 39 through; this narrows it, so 03 and 32 are refused.
    if (cost < 4 || cost > 31)
        return false;
    return std::all_of(h.begin() + 7, h.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
               ch == '/';
    });
}

// Names are matched exactly, case included. The 0 for an unknown name doubles as "no limit" when
// given to OpenSSL, so names from a file are checked before they are stored.
int tls_version_number(const std::string &name)
{
    static const std::pair<const char *, int> versions[] = {{"TLS10", TLS1_VERSION},
                                                            {"TLS11", TLS1_1_VERSION},
                                                            {"TLS12", TLS1_2_VERSION},
                                                            {"TLS13", TLS1_3_VERSION}};
    for (auto [n, v] : versions)
        if (name == n)
            return v;
    return 0;
}

bool parse_web_config(const std::string &text, const std::string &file, web_config *out, std::string *error)
{
    reader r{file, error};
    web_config c;
    c.file = file;
    // yaml-cpp reports bad syntax by throwing, and so do some accesses to nodes, so the reading of
    // the sections is inside the try as well.
    try {
        YAML::Node root = YAML::Load(text);
        // An empty file loads as a null node and passes as a configuration with neither TLS nor
        // users.
        if (root.IsDefined() && !root.IsNull()) {
            if (!check_keys(r, root, "the web configuration", {"tls_server_config", "basic_auth_users"}, NOT_OFFERED))
                return false;
            if (root["tls_server_config"] && !read_tls(r, root["tls_server_config"], &c))
                return false;
            if (root["basic_auth_users"] && !read_users(r, root["basic_auth_users"], &c))
                return false;
        }
    } catch (const YAML::Exception &e) {
        return yaml_fault(file, e, error);
    }
    *out = std::move(c);
    return true;
}

bool load_web_config(const std::string &file, web_config *out, std::string *error)
{
    std::string text;
    // Parsing is skipped when the file cannot be read, and the reader's error then stands.
    return read_whole_file(file, &text, error) && parse_web_config(text, file, out, error);
}

} // namespace exporter
