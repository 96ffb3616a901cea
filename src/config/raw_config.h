// The configuration file as written: the YAML document decoded into typed fields, before any
// default, check or parsing of addresses is applied (config.h turns it into a ParsedConfig).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ombrix::config {

// The file's `fallback-filter` mapping.
struct FallbackFilter {
  bool geoip = false;
  std::string geoip_code;
  std::vector<std::string> ipcidr;
  std::vector<std::string> domain;
  std::string geoip_database;  // the .mmdb file; empty: the default place
  friend bool operator==(const FallbackFilter&, const FallbackFilter&) = default;
};

// Absent keys, and keys whose value is null, keep these zero values.
struct RawConfig {
  std::string listen;
  bool ipv6 = false;
  std::string enhanced_mode;
  std::string fake_ip_range;
  std::string fake_ip_range6;
  std::vector<std::string> fake_ip_filter;
  std::string fake_ip_filter_mode;
  int64_t fake_ip_ttl = 0;
  std::vector<std::string> nameserver;
  std::vector<std::string> fallback;
  std::vector<std::string> default_nameserver;
  // Domain pattern -> one nameserver text, in the file's order.
  std::vector<std::pair<std::string, std::string>> nameserver_policy;
  FallbackFilter fallback_filter;
  // Domain pattern -> its addresses (one text or a list in the file), in the file's order.
  std::vector<std::pair<std::string, std::vector<std::string>>> hosts;
  int64_t hosts_ttl = 0;                // 0: the fake-IP TTL
  std::optional<bool> fake_ip_persist;  // absent: on
  std::string cache_algorithm;
  int64_t cache_max_bytes = 0;  // the reply cache's capacity in bytes; 0 keeps the default
  friend bool operator==(const RawConfig&, const RawConfig&) = default;
};

// Where the values of a decoded file stand, and what the decoder found odd without failing.
struct ConfigSource {
  std::string file;  // as the user named it; empty for a document that came from elsewhere
  // By key path: "listen", "nameserver[1]", "nameserver-policy[+.a.example]", "hosts[x.test]",
  // "hosts[x.test][1]" (an address of a list),
  // "fallback-filter.ipcidr[0]". Lines and columns count from 1.
  std::map<std::string, std::pair<int, int>> positions;
  // One text per finding, position first: `line 2, column 1: unknown key "nameservers" (did you
  // mean "nameserver"?)`.
  std::vector<std::string> warnings;

  // "line 4, column 5", or an empty text when the key has no known position.
  std::string Where(const std::string& key) const;
  // The error with a note that says where `key` stands ("at config.yaml, line 4, column 5").
  Error Locate(const Error& err, const std::string& key) const;
  void Warn(const std::string& key, const std::string& what);
};

// Decodes a YAML document. Keys are matched exactly; unknown keys are kept out of the result and
// reported in `source` (with the known key they are nearest to, when one is near); an empty
// document gives all zero values. Errors name the line and column and, for a value of the wrong
// type, the key: "line 3, column 13: nameserver: expected a list of texts, found a text". A
// negative `cache-max-bytes` is an error of the same kind.
Result<RawConfig> DecodeRawConfig(std::string_view yaml, ConfigSource* source = nullptr);

// A YAML document that decodes to `c`: every key written, every text double-quoted.
std::string EncodeRawConfig(const RawConfig& c);

}  // namespace ombrix::config
