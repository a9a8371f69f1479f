/*
 * Takes the name and password out of an Authorization header and judges them against a map of
 * names to bcrypt hashes. basic_auth_check leads the way: base64_decode unpacks the credentials,
 * digest_of makes a key for the cache, and bcrypt_matches runs only when that key is not there.
 * The auth_cache is the one state shared between calls; its two locks are taken in turn and not
 * held together. bcrypt_hash stands apart and makes new hashes.
 */
#include "auth.h"

#include <crypt.h>
#include <strings.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace exporter {

namespace {

// A bound on memory: when it is reached the whole set is emptied, and each login then pays for one
// more bcrypt check.
constexpr size_t CACHE_MAX = 1024;

std::array<unsigned char, 32> digest_of(const std::string &user, const std::string &hash, const std::string &password)
{
    std::string text = user;
    // The zero bytes keep the fields apart: user "ab" with hash "c" and user "a" with hash "bc"
    // give different digests.
    text += '\0';
    text += hash;
    text += '\0';
    text += password;
    std::array<unsigned char, 32> d{};
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
    OPENSSL_cleanse(text.data(), text.size());
    return d;
}

// crypt_r's output for the password against the stored hash equals the hash
// when the password is right; compared in constant time. crypt_r fails with
// a short "*0"/"*1" (or null), which never matches.
bool bcrypt_matches(const std::string &password, const std::string &hash)
{
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char *out = crypt_r(password.c_str(), hash.c_str(), data.get());
    // The lengths are compared first because CRYPTO_memcmp reads hash.size() bytes from `out`,
    // which may be shorter.
    bool ok = out && std::strlen(out) == hash.size() && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(data.get(), sizeof *data);
    return ok;
}

int base64_digit(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

// Turns each four characters into up to three bytes. For "YWI=" the digits are 24, 22, 8 and a
// pad, which make 0x616200; one pad drops the last byte and leaves "ab". `out` is written only on
// success, and empty text decodes to empty bytes.
bool base64_decode(const std::string &text, std::string *out)
{
    if (text.size() % 4 != 0)
        return false;
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 4) {
        int d[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + static_cast<size_t>(k)];
            // Padding counts only in the last two places of the last group. Elsewhere '=' is no
            // digit, and a digit after a pad is refused below.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                d[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0 || (d[k] = base64_digit(c)) < 0)
                return false;
        }
        uint32_t v = static_cast<uint32_t>(d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3]);
        bytes += static_cast<char>(v >> 16);
        if (pad < 2)
            bytes += static_cast<char>(v >> 8 & 0xFF);
        if (pad < 1)
            bytes += static_cast<char>(v & 0xFF);
    }
    *out = std::move(bytes);
    return true;
}

bool basic_auth_check(const std::map<std::string, std::string> &users, const std::string &authorization,
                      auth_cache *cache, std::string *user)
{
    user->clear();
    if (users.empty())
        return false;
    // The scheme is case-insensitive (RFC 7617).
    if (authorization.size() < 6 || strncasecmp(authorization.c_str(), "Basic ", 6) != 0)
        return false;
    size_t from = authorization.find_first_not_of(' ', 6);
    std::string credentials;
    if (from == std::string::npos || !base64_decode(authorization.substr(from), &credentials))
        return false;
    // The first colon divides, so a password may hold colons: "a:b:c" is user "a" with password
    // "b:c".
    size_t colon = credentials.find(':');
    if (colon == std::string::npos) {
        OPENSSL_cleanse(credentials.data(), credentials.size());
        return false;
    }
    *user = credentials.substr(0, colon);
    std::string password = credentials.substr(colon + 1);
    OPENSSL_cleanse(credentials.data(), credentials.size());
    auto found = users.find(*user);
    // An unknown user is checked against another user's hash, and fails.
    const std::string &hash = found != users.end() ? found->second : users.begin()->second;
    auto digest = digest_of(*user, hash, password);
    bool ok;
    {
        // Held for the lookup alone, so that remembered logins are answered while another thread
        // is inside a slow bcrypt check.
        std::lock_guard<std::mutex> guard(cache->lock);
        ok = found != users.end() && cache->passed.count(digest) != 0;
    }
    if (!ok) {
        {
            std::lock_guard<std::mutex> one(cache->bcrypt_lock);
            ok = bcrypt_matches(password, hash) && found != users.end();
        }
        if (ok) {
            std::lock_guard<std::mutex> guard(cache->lock);
            if (cache->passed.size() >= CACHE_MAX)
                cache->passed.clear();
            cache->passed.insert(digest);
        }
    }
    OPENSSL_cleanse(password.data(), password.size());
    return ok;
}

std::string bcrypt_hash(const std::string &password, int cost)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes given, libcrypt draws the salt from the system itself.
    if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt))
        return {};
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char *out = crypt_r(password.c_str(), salt, data.get());
    // A hash starts with '$' and crypt_r's failure text with '*', so the first character tells
    // them apart.
    return out && out[0] == '$' ? std::string(out) : std::string();
}

} // namespace exporter
