#include "policy/policy_store.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "platform/platform.h"

namespace ombrix::policy {

namespace {

using Json = nlohmann::ordered_json;  // document order decides which of two equal keys wins

// The file may hold upstream passwords: its owner's alone, and so is the folder made for it.
constexpr unsigned kFilePerm = 0600;
constexpr unsigned kDirPerm = 0700;

Error DecodeError(const std::string& what) {
  return Error::New(what);
}

// Decoding errors of a file name the file: a user may keep several.
Error FileDecodeError(const std::string& path, const Error& err) {
  return Error::Wrap("decode policy file " + path, err);
}

// The text of a JSON string value; null reads as empty.
Result<std::string> StringValue(const Json& v, const std::string& where) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return DecodeError(where + " must be a string, not " + v.type_name());
  return v.get<std::string>();
}

bool KeyIs(const std::string& key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != want[i]) return false;
  }
  return true;
}

// The entries currently in the file; a missing file holds none.
Result<std::vector<PolicyEntry>> ReadEntries(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) {
    if (data.error().HasCode(std::make_error_code(std::errc::no_such_file_or_directory)))
      return std::vector<PolicyEntry>{};
    return data.error();
  }
  auto entries = DecodePolicies(*data);
  if (!entries) return FileDecodeError(path, entries.error());
  return entries;
}

Result<platform::FileLock> LockFile(const std::string& path, std::chrono::milliseconds wait) {
  auto lock = platform::FileLock::Acquire(path + ".lock", wait);
  if (!lock && lock.error().HasCode(std::make_error_code(std::errc::resource_unavailable_try_again)))
    return Error::Join(lock.error().Text(), {ErrPolicyFileBusy(), lock.error()});
  return lock;
}

Error WriteEntries(const std::string& path, const std::vector<PolicyEntry>& entries) {
  return platform::WriteFileAtomic(path, EncodePolicies(entries), kFilePerm);
}

}  // namespace

std::string EncodePolicies(const std::vector<PolicyEntry>& entries) {
  if (entries.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out += "  {\n    \"domain\": ";
    AppendJsonString(out, e.domain);
    out += ",\n    \"nameservers\": ";
    if (e.name_servers.empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (size_t j = 0; j < e.name_servers.size(); ++j) {
        out += "      ";
        AppendJsonString(out, e.name_servers[j]);
        out += j + 1 < e.name_servers.size() ? ",\n" : "\n";
      }
      out += "    ]";
    }
    out += i + 1 < entries.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]";
  return out;
}

namespace {

// The parser's message without its "[json.exception.parse_error.101] " tag.
Error ParseError(const Json::exception& e) {
  std::string what = e.what();
  if (what.starts_with("[json.exception.")) what.erase(0, what.find(']') + 2);
  return DecodeError(what);
}

// One entry from a JSON object (null is an empty entry); keys match without regard to case, a
// later key replaces an earlier one, unknown keys are ignored. With `domain_only` the
// nameservers are not read at all.
Error DecodeEntry(const Json& item, const std::string& where, bool domain_only, PolicyEntry& entry) {
  if (item.is_null()) return {};
  if (!item.is_object()) return DecodeError(where + " must be an object, not " + item.type_name());
  for (const auto& [key, value] : item.items()) {
    if (KeyIs(key, "domain")) {
      auto d = StringValue(value, where + " \"domain\"");
      if (!d) return d.error();
      entry.domain = std::move(*d);
    } else if (KeyIs(key, "nameservers") && !domain_only) {
      entry.name_servers.clear();
      if (value.is_null()) continue;
      if (!value.is_array()) {
        return DecodeError(where + " \"nameservers\" must be an array, not " + value.type_name());
      }
      for (const Json& ns : value) {
        auto s = StringValue(ns, where + " nameserver");
        if (!s) return s.error();
        entry.name_servers.push_back(std::move(*s));
      }
    }
  }
  return {};
}

}  // namespace

Result<std::vector<PolicyEntry>> DecodePolicies(const std::string& text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return ParseError(e);
  }
  std::vector<PolicyEntry> out;
  if (doc.is_null()) return out;
  if (!doc.is_array())
    return DecodeError(std::string("expected an array of entries, not ") + doc.type_name());
  for (size_t i = 0; i < doc.size(); ++i) {
    PolicyEntry entry;
    if (Error err = DecodeEntry(doc[i], "entry " + std::to_string(i), false, entry)) return err;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<PolicyEntry> DecodePolicyEntry(std::string_view text, bool domain_only) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return ParseError(e);
  }
  PolicyEntry entry;
  if (Error err = DecodeEntry(doc, "the body", domain_only, entry)) return err;
  return entry;
}

const Error& ErrDomainExists() {
  static const Error kErr = Error::New("domain already exists");
  return kErr;
}

const Error& ErrPolicyFileBusy() {
  static const Error kErr = Error::New("policy file is locked by another process");
  return kErr;
}

Result<std::shared_ptr<PolicyStore>> PolicyStore::NewPolicyStore(const std::string& path,
                                                                 std::chrono::milliseconds lock_wait) {
  std::shared_ptr<PolicyStore> store(new PolicyStore(path, lock_wait));
  std::unique_lock lk(store->mu_);
  auto data = platform::ReadFile(path);
  if (!data) {
    if (!data.error().HasCode(std::make_error_code(std::errc::no_such_file_or_directory)))
      return data.error();
    if (const std::string dir = platform::ParentDir(path); !dir.empty()) {
      if (Error err = platform::MkdirAll(dir, kDirPerm)) return err;
    }
    return store;
  }
  auto entries = DecodePolicies(*data);
  if (!entries) return FileDecodeError(path, entries.error());
  store->policies_ = std::move(*entries);
  return store;
}

Error PolicyStore::Update(const std::function<Error(std::vector<PolicyEntry>&, bool& changed)>& change) {
  // One change at a time; readers keep the list at hand meanwhile and never wait for the file.
  std::lock_guard update(update_mu_);
  auto flock = LockFile(path_, lock_wait_);
  if (!flock) return flock.error();
  // Start from what is in the file now, so that changes made by other stores since are kept; an
  // unreadable file is left alone rather than replaced by this store's older view.
  auto fresh = ReadEntries(path_);
  if (!fresh) return fresh.error();
  std::vector<PolicyEntry> entries = std::move(*fresh);
  bool changed = false;
  Error err = change(entries, changed);
  // A failed write leaves the change in memory and is reported: the caller must not announce a
  // change that the next start will not see.
  if (!err && changed) err = WriteEntries(path_, entries);
  std::unique_lock lk(mu_);
  policies_ = std::move(entries);
  return err;
}

Error PolicyStore::Add(const PolicyEntry& entry) {
  return Update([&](std::vector<PolicyEntry>& entries, bool& changed) -> Error {
    for (const auto& p : entries) {
      if (p.domain == entry.domain)
        return Error::Join(fmt::format("domain {} already exists", Quote(entry.domain)), {ErrDomainExists()});
    }
    entries.push_back(entry);
    changed = true;
    return {};
  });
}

Result<bool> PolicyStore::Remove(const std::string& domain) {
  bool removed = false;
  Error err = Update([&](std::vector<PolicyEntry>& entries, bool& changed) -> Error {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const PolicyEntry& p) { return p.domain == domain; });
    if (it == entries.end()) return {};
    entries.erase(it);
    removed = changed = true;
    return {};
  });
  if (err) return err;
  return removed;
}

Error PolicyStore::Clear() {
  return Update([](std::vector<PolicyEntry>& entries, bool& changed) -> Error {
    entries.clear();
    changed = true;
    return {};
  });
}

Result<bool> PolicyStore::Reload() {
  // After any change of this store in progress: its file and its list then agree.
  std::lock_guard update(update_mu_);
  auto fresh = ReadEntries(path_);
  if (!fresh) return fresh.error();
  std::unique_lock lk(mu_);
  if (*fresh == policies_) return false;
  policies_ = std::move(*fresh);
  return true;
}

std::vector<PolicyEntry> PolicyStore::List() const {
  std::shared_lock lk(mu_);
  return policies_;
}

std::vector<PolicyEntry> PolicyStore::GetPolicies() const {
  return List();
}

std::string NormalizeDomain(const std::string& domain) {
  if (domain.empty()) return domain;
  if (domain.starts_with("+.") || domain.starts_with(".") || domain.starts_with("*.")) return domain;
  return "+." + domain;
}

std::string DefaultPolicyFile() {
  auto dir = platform::UserConfigDir();
  if (!dir) return "ombrix-dns-policy.json";
  return platform::JoinPath(platform::JoinPath(*dir, "ombrix-dns"), "policy.json");
}

}  // namespace ombrix::policy
