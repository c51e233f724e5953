/*
 * Extracts API keys from Authorization headers and finds projects by id, identifier or subdomain.
 * The constructor builds two digest vectors in the order of projects_, and later lookups rely on
 * that shared index. Through mutable_projects() nobody may therefore add, remove or reorder
 * projects, or change an identifier, whose digest is taken once. Returned pointers lead into
 * projects_ and are null when nothing matches.
 */
#include "server/project_directory.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace pravellix::server {

std::optional<std::string> KeyFromAuthorization(std::string_view value) {
  constexpr std::string_view kBearer = "Bearer ";
  constexpr std::string_view kJwt = "JWT ";
  constexpr size_t kLongKey = 61;
  // substr clips at the end, so a value shorter than the prefix simply compares unequal. The match
  // is case-sensitive, and "Bearer " with nothing behind it yields an empty key, not nullopt.
  if (value.substr(0, kBearer.size()) == kBearer) {
    std::string_view key = value.substr(kBearer.size());
    if (key.size() < kLongKey) return std::string(key);
    return std::nullopt;
  }
  if (value.substr(0, kJwt.size()) == kJwt) {
    std::string_view key = value.substr(kJwt.size());
    if (key.size() >= kLongKey) return std::string(key);
    return std::nullopt;
  }
  return std::nullopt;
}

ProjectDirectory::ProjectDirectory(std::vector<Project> projects) : projects_(std::move(projects)) {
  for (auto& project : projects_) {
    std::vector<Digest> digests;
    // Hashing comes before the wipe below. A project without keys still gets an empty list, which
    // keeps the indexes aligned.
    for (const auto& key : project.keys) digests.push_back(Hash(key));
    key_digests_.push_back(std::move(digests));
    identifier_digests_.push_back(Hash(project.identifier));
    // The keys themselves are no longer needed: drop them so they cannot leak into logs or dumps.
    for (auto& key : project.keys) OPENSSL_cleanse(key.data(), key.size());
    // Clearing alone would leave the key bytes in memory, so they are overwritten first.
    project.keys.clear();
  }
}

ProjectDirectory::Digest ProjectDirectory::Hash(std::string_view key) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
  return digest;
}

bool ProjectDirectory::AnyMatches(const std::vector<Digest>& digests, const Digest& key) {
  int matched = 0;
  // CRYPTO_memcmp returns 0 for equal bytes, and |= has no short circuit, so a match does not end
  // the loop early.
  for (const auto& digest : digests) matched |= CRYPTO_memcmp(digest.data(), key.data(), key.size()) == 0;
  return matched != 0;
}

const Project* ProjectDirectory::ById(int id) const {
  for (const auto& p : projects_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const Project* ProjectDirectory::ByIdentifier(std::string_view identifier) const {
  // Digests of equal length, each compared whole and all of them compared: the time taken does
  // not depend on where (or whether) the presented identifier differs from a configured one.
  const Digest presented = Hash(identifier);
  const Project* found = nullptr;
  for (size_t i = 0; i < projects_.size(); ++i) {
    const bool same = CRYPTO_memcmp(identifier_digests_[i].data(), presented.data(), presented.size()) == 0;
    // No early exit; were two projects to share an identifier, the later one would win, whereas
    // ById and BySubdomain return the first.
    if (same) found = &projects_[i];
  }
  return found;
}

const Project* ProjectDirectory::BySubdomain(std::string_view subdomain) const {
  auto equal = [](std::string_view a, std::string_view b) {
    // The size test must come first, because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto& p : projects_) {
    if (equal(p.subdomain, subdomain)) return &p;
  }
  return nullptr;
}

bool ProjectDirectory::KeyKnown(std::string_view key) const {
  Digest digest = Hash(key);
  bool known = false;
  // The call runs for every project even after a match, so timing does not show which one owns the
  // key.
  for (const auto& digests : key_digests_) known |= AnyMatches(digests, digest);
  return known;
}

bool ProjectDirectory::KeyOwns(const Project& project, std::string_view key) const {
  // The index comes from the element's position, so `project` must be a reference into projects_,
  // as the lookups return, and not a copy. The third project gives 2 and is checked against
  // key_digests_[2].
  size_t index = static_cast<size_t>(&project - projects_.data());
  if (index >= projects_.size()) return false;
  return AnyMatches(key_digests_[index], Hash(key));
}

}  // namespace pravellix::server
