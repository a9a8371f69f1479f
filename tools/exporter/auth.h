// HTTP basic authentication against the web configuration's users: the
// password is checked with libcrypt's bcrypt (crypt_r) and the result
// compared in constant time. A bcrypt check costs tens of milliseconds by
// design, and Prometheus sends the same credentials with every scrape, so
// a check that passed is remembered as a SHA-256 digest of user, hash and
// password (never the password), as the exporter-toolkit does; a changed
// hash no longer matches its digest.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace exporter {

struct auth_cache {
    std::mutex lock;
    std::set<std::array<unsigned char, 32>> passed; // under lock
    std::mutex bcrypt_lock; // one bcrypt check at a time: a flood of wrong passwords takes one core
};

// Whether the Authorization header's "Basic ..." credentials name one of
// `users` with its password. An unknown user costs a bcrypt check too, so
// that the time taken does not tell which names exist. `user` receives the
// name given, for the log.
bool basic_auth_check(const std::map<std::string, std::string> &users, const std::string &authorization,
                      auth_cache *cache, std::string *user);

// Standard base64 (RFC 4648, with padding); false for anything else.
bool base64_decode(const std::string &text, std::string *out);

// A bcrypt hash of `password` with a fresh salt at `cost`, for the tests;
// empty on failure.
std::string bcrypt_hash(const std::string &password, int cost);

} // namespace exporter
