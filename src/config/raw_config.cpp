/*
 * Decodes the YAML configuration into a RawConfig and writes one back out. Decode visits the known
 * keys in a fixed order through small readers that record the key's position and leave the field
 * untouched when the key is absent or null. Each reader fails with line, column and key when the
 * value has the wrong shape, and the first failure ends decoding. Positions and unknown-key
 * warnings go to a thread-local ConfigSource, which DecodeRawConfig installs for one call and
 * clears on every way out. EncodeRawConfig writes each field with its texts double-quoted, leaving
 * out fake-ip-persist when it is unset.
 */
#include "config/raw_config.h"

#include <algorithm>
#include <functional>

#include <yaml-cpp/yaml.h>

#include "common/strings.h"

namespace ombrix::config {

namespace {

// yaml-cpp counts lines and columns from 0; editors count from 1.
Error At(const YAML::Mark& mark, const std::string& what) {
  // A node without a position (such as a missing key) gives the message without line and column.
  if (mark.is_null()) return Error::New(what);
  return Error::Format("line {}, column {}: {}", mark.line + 1, mark.column + 1, what);
}

// The default branch covers null and undefined nodes, which both read as "nothing".
const char* KindOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return "a text";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "nothing";
  }
}

Error WrongType(const YAML::Node& n, const std::string& key, const std::string& want) {
  return At(n.Mark(), fmt::format("{}: expected {}, found {}", key, want, KindOf(n)));
}

// A missing key and a key written with no value ("listen:") are treated alike.
bool Absent(const YAML::Node& n) {
  return !n.IsDefined() || n.IsNull();
}

// Where the values stand, while one document is decoded; null when nobody asked.
thread_local ConfigSource* current_source = nullptr;

// A key written with a null value is still defined, so its position is kept. A later note for the
// same key path overwrites an earlier one.
void Note(const YAML::Node& n, const std::string& key) {
  if (!current_source || !n.IsDefined() || n.Mark().is_null()) return;
  current_source->positions[key] = {n.Mark().line + 1, n.Mark().column + 1};
}

Error Text(const YAML::Node& n, const std::string& key, std::string& out) {
  Note(n, key);
  if (Absent(n)) return {};
  if (!n.IsScalar()) return WrongType(n, key, "a text");
  // A YAML number such as 53 is a scalar, so it is read as the text "53".
  out = n.Scalar();
  return {};
}

// A value that yaml-cpp's own conversion reads: a boolean as YAML writes them (true, yes, on ...)
// or an integer. `want` says what was expected.
template <class T>
Error Scalar(const YAML::Node& n, const std::string& key, const char* want, T& out) {
  Note(n, key);
  if (Absent(n)) return {};
  // A scalar that does not convert fails with its text quoted, e.g. "fake-ip-ttl: expected an
  // integer, found \"ten\"".
  if (n.IsScalar() && YAML::convert<T>::decode(n, out)) return {};
  if (!n.IsScalar()) return WrongType(n, key, want);
  return At(n.Mark(), fmt::format("{}: expected {}, found {}", key, want, Quote(n.Scalar())));
}

Error Bool(const YAML::Node& n, const std::string& key, bool& out) {
  return Scalar(n, key, "true or false", out);
}

Error TextList(const YAML::Node& n, const std::string& key, std::vector<std::string>& out) {
  Note(n, key);
  if (Absent(n)) return {};
  if (!n.IsSequence()) return WrongType(n, key, "a list of texts");
  // Cleared only once the value is known to be a list, so an absent key keeps whatever the field
  // held.
  out.clear();
  for (size_t i = 0; i < n.size(); ++i) {
    std::string item;
    // Items are noted as "nameserver[0]", "nameserver[1]" and so on. A null item passes Text and
    // is kept as an empty text.
    if (Error err = Text(n[i], fmt::format("{}[{}]", key, i), item)) return err;
    out.push_back(std::move(item));
  }
  return {};
}

// A mapping whose keys and values are texts, visited in the file's order.
Error TextMap(const YAML::Node& n, const std::string& key,
              const std::function<void(std::string, std::string)>& put) {
  Note(n, key);
  if (Absent(n)) return {};
  if (!n.IsMap()) return WrongType(n, key, "a mapping");
  for (const auto& kv : n) {
    std::string k, v;
    // Every key is noted under the same path ("nameserver-policy key"), so only the last key's
    // position survives; values get their own path such as "nameserver-policy[+.a.example]".
    if (Error err = Text(kv.first, key + " key", k)) return err;
    if (Error err = Text(kv.second, fmt::format("{}[{}]", key, k), v)) return err;
    put(std::move(k), std::move(v));
  }
  return {};
}

// Must hold every key Decode reads: a key missing here would be reported as unknown even though it
// is used, and the list is also where suggestions come from.
const std::vector<std::string_view> kTopKeys = {"listen",
                                                "ipv6",
                                                "enhanced-mode",
                                                "fake-ip-range",
                                                "fake-ip-range6",
                                                "fake-ip-filter",
                                                "fake-ip-filter-mode",
                                                "fake-ip-ttl",
                                                "fake-ip-persist",
                                                "nameserver",
                                                "fallback",
                                                "default-nameserver",
                                                "nameserver-policy",
                                                "fallback-filter",
                                                "hosts",
                                                "hosts-ttl",
                                                "cache-algorithm",
                                                "cache-max-bytes"};
const std::vector<std::string_view> kFallbackFilterKeys = {"geoip", "geoip-code", "geoip-database", "ipcidr",
                                                           "domain"};

// `hosts`: each name maps to one address or to a list of them.
Error DecodeHosts(const YAML::Node& n, std::vector<std::pair<std::string, std::vector<std::string>>>& out) {
  Note(n, "hosts");
  if (Absent(n)) return {};
  if (!n.IsMap()) return WrongType(n, "hosts", "a mapping");
  for (const auto& kv : n) {
    std::string name;
    if (Error err = Text(kv.first, "hosts key", name)) return err;
    const std::string key = fmt::format("hosts[{}]", name);
    std::vector<std::string> addrs;
    // A list is read item by item under "hosts[name][i]". A single text becomes a one-element
    // list, a null value leaves the name with no addresses ("x.test:" gives x.test with an empty
    // list), and a mapping fails inside Text.
    if (kv.second.IsSequence()) {
      if (Error err = TextList(kv.second, key, addrs)) return err;
    } else {
      std::string one;
      if (Error err = Text(kv.second, key, one)) return err;
      if (!Absent(kv.second)) addrs.push_back(std::move(one));
    }
    out.emplace_back(std::move(name), std::move(addrs));
  }
  return {};
}

// Keys that nothing reads are nearly always misspelt ones: the value the user meant to set is
// silently missing. `where` names the mapping for keys below the top level.
void WarnUnknownKeys(const YAML::Node& map, const std::vector<std::string_view>& known,
                     const std::string& where) {
  // Warnings are only gathered when the caller passed a ConfigSource.
  if (!current_source) return;
  for (const auto& kv : map) {
    // Keys that are lists or mappings cannot be named in a message and are skipped.
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string what = where.empty() ? fmt::format("unknown key {}", Quote(key))
                                     : fmt::format("unknown key {} in {}", Quote(key), where);
    if (const std::string nearest = NearestName(key, known); !nearest.empty()) {
      what += fmt::format(" (did you mean {}?)", Quote(nearest));
    } else if (where.empty() && kv.second.IsMap()) {
      // A section from another program's configuration ("dns:"): its keys belong at the top here.
      for (const auto& inner : kv.second) {
        if (inner.first.IsScalar() &&
            std::find(known.begin(), known.end(), inner.first.Scalar()) != known.end()) {
          what += "; the keys under it belong at the top level of this file";
          break;
        }
      }
    }
    // The warning points at the key itself, not at its value.
    const YAML::Mark mark = kv.first.Mark();
    current_source->warnings.push_back(
        mark.is_null() ? what : fmt::format("line {}, column {}: {}", mark.line + 1, mark.column + 1, what));
  }
}

Error DecodeFallbackFilter(const YAML::Node& n, FallbackFilter& out) {
  Note(n, "fallback-filter");
  if (Absent(n)) return {};
  if (!n.IsMap()) return WrongType(n, "fallback-filter", "a mapping");
  // Warning runs before the fields are read, so unknown keys are reported even when a later field
  // fails.
  WarnUnknownKeys(n, kFallbackFilterKeys, "fallback-filter");
  if (Error err = Bool(n["geoip"], "fallback-filter.geoip", out.geoip)) return err;
  if (Error err = Text(n["geoip-code"], "fallback-filter.geoip-code", out.geoip_code)) return err;
  if (Error err = Text(n["geoip-database"], "fallback-filter.geoip-database", out.geoip_database)) return err;
  if (Error err = TextList(n["ipcidr"], "fallback-filter.ipcidr", out.ipcidr)) return err;
  return TextList(n["domain"], "fallback-filter.domain", out.domain);
}

Error Decode(const YAML::Node& doc, RawConfig& c) {
  // An empty document decodes to all zero values.
  if (Absent(doc)) return {};
  if (!doc.IsMap()) return At(doc.Mark(), fmt::format("expected a mapping of keys, found {}", KindOf(doc)));
  // Unknown top-level keys are warned about before any value is read, and a read error does not
  // undo these warnings.
  WarnUnknownKeys(doc, kTopKeys, "");
  if (Error err = Text(doc["listen"], "listen", c.listen)) return err;
  if (Error err = Bool(doc["ipv6"], "ipv6", c.ipv6)) return err;
  if (Error err = Text(doc["enhanced-mode"], "enhanced-mode", c.enhanced_mode)) return err;
  if (Error err = Text(doc["fake-ip-range"], "fake-ip-range", c.fake_ip_range)) return err;
  if (Error err = Text(doc["fake-ip-range6"], "fake-ip-range6", c.fake_ip_range6)) return err;
  if (Error err = TextList(doc["fake-ip-filter"], "fake-ip-filter", c.fake_ip_filter)) return err;
  if (Error err = Text(doc["fake-ip-filter-mode"], "fake-ip-filter-mode", c.fake_ip_filter_mode)) return err;
  if (Error err = Scalar(doc["fake-ip-ttl"], "fake-ip-ttl", "an integer", c.fake_ip_ttl)) return err;
  if (Error err = TextList(doc["nameserver"], "nameserver", c.nameserver)) return err;
  if (Error err = TextList(doc["fallback"], "fallback", c.fallback)) return err;
  if (Error err = TextList(doc["default-nameserver"], "default-nameserver", c.default_nameserver)) return err;
  if (Error err = TextMap(doc["nameserver-policy"], "nameserver-policy", [&](std::string k, std::string v) {
        c.nameserver_policy.emplace_back(std::move(k), std::move(v));
      })) {
    return err;
  }
  if (Error err = DecodeFallbackFilter(doc["fallback-filter"], c.fallback_filter)) return err;
  if (Error err = DecodeHosts(doc["hosts"], c.hosts)) return err;
  const YAML::Node hosts_ttl = doc["hosts-ttl"];
  if (Error err = Scalar(hosts_ttl, "hosts-ttl", "a number of seconds", c.hosts_ttl)) return err;
  // An absent key keeps 0, which passes. A value such as -5, or one above INT32_MAX, fails at the
  // key's position.
  if (c.hosts_ttl < 0 || c.hosts_ttl > INT32_MAX) {
    return At(hosts_ttl.Mark(),
              fmt::format("hosts-ttl: expected a number of seconds, found {}", c.hosts_ttl));
  }
  if (const YAML::Node persist = doc["fake-ip-persist"]; !Absent(persist)) {
    // Assigned only when the key is present, so an absent key leaves the optional empty rather
    // than false; the true start value is overwritten whenever Bool succeeds.
    bool on = true;
    if (Error err = Bool(persist, "fake-ip-persist", on)) return err;
    c.fake_ip_persist = on;
  }
  if (Error err = Text(doc["cache-algorithm"], "cache-algorithm", c.cache_algorithm)) return err;
  const YAML::Node bytes = doc["cache-max-bytes"];
  if (Error err = Scalar(bytes, "cache-max-bytes", "a number of bytes", c.cache_max_bytes)) return err;
  // Zero passes and keeps the default, while a negative size fails with the position of the value.
  if (c.cache_max_bytes < 0) {
    return At(bytes.Mark(),
              fmt::format("cache-max-bytes: expected a number of bytes, found {}", c.cache_max_bytes));
  }
  return {};
}

// Written on one line in flow style, each item double-quoted; an empty list comes out as [].
void Texts(YAML::Emitter& out, const std::vector<std::string>& list) {
  out << YAML::Flow << YAML::BeginSeq;
  for (const auto& t : list) out << YAML::DoubleQuoted << t;
  out << YAML::EndSeq;
}

}  // namespace

std::string EncodeRawConfig(const RawConfig& c) {
  YAML::Emitter out;
  auto text = [&](const char* key, const std::string& value) {
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
  };
  auto texts = [&](const char* key, const std::vector<std::string>& value) {
    out << YAML::Key << key << YAML::Value;
    Texts(out, value);
  };
  out << YAML::BeginMap;
  text("listen", c.listen);
  out << YAML::Key << "ipv6" << YAML::Value << c.ipv6;
  text("enhanced-mode", c.enhanced_mode);
  text("fake-ip-range", c.fake_ip_range);
  text("fake-ip-range6", c.fake_ip_range6);
  texts("fake-ip-filter", c.fake_ip_filter);
  text("fake-ip-filter-mode", c.fake_ip_filter_mode);
  out << YAML::Key << "fake-ip-ttl" << YAML::Value << c.fake_ip_ttl;
  texts("nameserver", c.nameserver);
  texts("fallback", c.fallback);
  texts("default-nameserver", c.default_nameserver);
  // Policies and hosts are written as mappings in the vector's order, which is the file's order
  // after a decode.
  out << YAML::Key << "nameserver-policy" << YAML::Value << YAML::BeginMap;
  for (const auto& [domain, server] : c.nameserver_policy) {
    out << YAML::Key << YAML::DoubleQuoted << domain << YAML::Value << YAML::DoubleQuoted << server;
  }
  out << YAML::EndMap;
  out << YAML::Key << "fallback-filter" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "geoip" << YAML::Value << c.fallback_filter.geoip;
  text("geoip-code", c.fallback_filter.geoip_code);
  texts("ipcidr", c.fallback_filter.ipcidr);
  texts("domain", c.fallback_filter.domain);
  text("geoip-database", c.fallback_filter.geoip_database);
  out << YAML::EndMap;
  out << YAML::Key << "hosts" << YAML::Value << YAML::BeginMap;
  for (const auto& [name, addrs] : c.hosts) {
    out << YAML::Key << YAML::DoubleQuoted << name << YAML::Value;
    Texts(out, addrs);
  }
  out << YAML::EndMap;
  out << YAML::Key << "hosts-ttl" << YAML::Value << c.hosts_ttl;
  // Written only when set, so a decode of this output leaves an unset value unset.
  if (c.fake_ip_persist) out << YAML::Key << "fake-ip-persist" << YAML::Value << *c.fake_ip_persist;
  text("cache-algorithm", c.cache_algorithm);
  out << YAML::Key << "cache-max-bytes" << YAML::Value << c.cache_max_bytes;
  out << YAML::EndMap;
  // out.size() bounds the copy, and a final newline is added to end the document.
  return std::string(out.c_str(), out.size()) + "\n";
}

Result<RawConfig> DecodeRawConfig(std::string_view yaml, ConfigSource* source) {
  RawConfig c;
  // The Reset guard clears the pointer on every return, including the path through the catch, so
  // no later decode on this thread writes into a ConfigSource it was not given. Positions and
  // warnings gathered before a failure stay in `source`.
  current_source = source;
  struct Reset {
    ~Reset() { current_source = nullptr; }
  } reset;
  try {
    const YAML::Node doc = YAML::Load(std::string(yaml));
    if (Error err = Decode(doc, c)) return err;
  } catch (const YAML::Exception& e) {
    // Parse errors from yaml-cpp carry their own mark, so they get the same "line, column" form as
    // the decoder's own errors.
    return At(e.mark, e.msg);
  }
  return c;
}

std::string ConfigSource::Where(const std::string& key) const {
  auto it = positions.find(key);
  if (it == positions.end()) return {};
  // Positions were stored already counting from 1, so they are printed as they stand.
  return fmt::format("line {}, column {}", it->second.first, it->second.second);
}

Error ConfigSource::Locate(const Error& err, const std::string& key) const {
  const std::string where = Where(key);
  if (!err || where.empty()) return err;
  return Error::WithNote(err, file.empty() ? "at " + where : "at " + file + ", " + where);
}

void ConfigSource::Warn(const std::string& key, const std::string& what) {
  const std::string where = Where(key);
  // A key with no known position gives the message alone, without a position in front.
  warnings.push_back(where.empty() ? what : where + ": " + what);
}

}  // namespace ombrix::config
