// Per-domain nameserver policies kept in a JSON file that survives restarts. The server and the
// `policy` command each hold a store on the same file; every change is made under a lock on the
// file, on the file's current content, and saved by replacing the file whole.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace ombrix::policy {

struct PolicyEntry {
  std::string domain;                     // "domain"
  std::vector<std::string> name_servers;  // "nameservers", stored as given
  friend bool operator==(const PolicyEntry&, const PolicyEntry&) = default;
};

// The file's text for a list of entries: an indented JSON array, "[]" when empty, no final line end.
std::string EncodePolicies(const std::vector<PolicyEntry>& entries);
// Reads a policy file's text; "null" is an empty list. Errors say what is wrong, not where: the
// store puts the file's name in front.
Result<std::vector<PolicyEntry>> DecodePolicies(const std::string& text);
// One entry from a JSON object text, such as a request body: the same key rules as the file, and
// nothing but white space may follow the object. With `domain_only` only "domain" is read.
Result<PolicyEntry> DecodePolicyEntry(std::string_view text, bool domain_only = false);

// What Add's "already exists" error wraps, to tell it from a failed save.
const Error& ErrDomainExists();
// What a change's error wraps when another process held the file's lock for too long (two
// seconds): the change was not made, and may be tried again.
const Error& ErrPolicyFileBusy();

class PolicyStore {
 public:
  // Other stores hold the file's lock for one read and one write. Anyone who can open the lock file
  // can hold it longer: a change then fails after this long instead of waiting without end.
  static constexpr std::chrono::milliseconds kLockWait{2000};

  // Opens the store on the file; a missing file gives an empty store (its folder is created,
  // readable by its owner only; so is the file when a change creates it). Changes wait at most
  // `lock_wait` for the file's lock.
  static Result<std::shared_ptr<PolicyStore>> NewPolicyStore(const std::string& path,
                                                             std::chrono::milliseconds lock_wait = kLockWait);

  // Fails with `domain "X" already exists` when an entry has exactly this domain.
  Error Add(const PolicyEntry& entry);
  // Removes the first entry with exactly this domain; false when there was none.
  Result<bool> Remove(const std::string& domain);
  // Reads the file again, for changes that another process made: true when the entries differ from
  // the list in memory (which then follows the file). A file that cannot be read or decoded leaves
  // the list as it was and is the error. Changes made through this store are in the list already,
  // so the file they wrote reads back as no change.
  Result<bool> Reload();
  std::vector<PolicyEntry> List() const;
  std::vector<PolicyEntry> GetPolicies() const;
  Error Clear();

  const std::string& Path() const { return path_; }

 private:
  PolicyStore(std::string path, std::chrono::milliseconds lock_wait)
      : path_(std::move(path)), lock_wait_(lock_wait) {}

  // Every change goes through here, one at a time: under the file's lock (waited for lock_wait_
  // at most), `change` edits the file's current entries and sets `changed` when they are to be
  // saved. Returns the change's own error, or the failure to read, lock or write the file. The
  // in-memory list follows the file; readers never wait for the file's lock.
  Error Update(const std::function<Error(std::vector<PolicyEntry>&, bool& changed)>& change);

  std::string path_;
  std::chrono::milliseconds lock_wait_;
  std::mutex update_mu_;  // taken before the file's lock; mu_ only ever briefly
  mutable std::shared_mutex mu_;
  std::vector<PolicyEntry> policies_;
};

// "+." in front of a plain name so that it covers the name and its subdomains; texts that are
// empty or already start with "+.", "." or "*." stay as they are.
std::string NormalizeDomain(const std::string& domain);

// The user's configuration folder + "ombrix-dns/policy.json", or "ombrix-dns-policy.json".
std::string DefaultPolicyFile();

}  // namespace ombrix::policy
