// The configured projects, looked up by id, tunnel identifier or public subdomain, and the API
// keys that own them. Keys are kept only as SHA-256 digests and compared in constant time, so
// neither timing nor a memory dump tells them. Identifiers, the tunnel's credential, are looked up
// by their digests in constant time too: how long a lookup takes tells nothing about how much of
// a presented identifier was right.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/server_settings.h"

namespace pravellix::server {

// The key an Authorization header carries: "Bearer <key>" for keys of at most 60 bytes, "JWT <key>"
// for keys of 61 bytes or more. Any other form (or a prefix that does not fit the key's length)
// carries no key.
std::optional<std::string> KeyFromAuthorization(std::string_view header_value);

class ProjectDirectory {
 public:
  explicit ProjectDirectory(std::vector<Project> projects);

  const Project* ById(int id) const;
  // Compares the identifier's digest with every project's, whatever matches.
  const Project* ByIdentifier(std::string_view identifier) const;
  const Project* BySubdomain(std::string_view subdomain) const;  // case-insensitive

  // Whether the key belongs to any project / to this project.
  bool KeyKnown(std::string_view key) const;
  bool KeyOwns(const Project& project, std::string_view key) const;

  const std::vector<Project>& projects() const { return projects_; }
  std::vector<Project>& mutable_projects() { return projects_; }

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest Hash(std::string_view key);
  // Checks every digest of the project (all of them, whatever matches) and tells whether one is
  // the key's.
  static bool AnyMatches(const std::vector<Digest>& digests, const Digest& key);

  std::vector<Project> projects_;
  std::vector<std::vector<Digest>> key_digests_;  // parallel to projects_
  std::vector<Digest> identifier_digests_;        // parallel to projects_
};

}  // namespace pravellix::server
