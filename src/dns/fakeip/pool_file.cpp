/*
 * Saves the fake-IP pools' tables to a versioned JSON file and restores them from it. Open decodes
 * the file, restores each pool from the first saved state of its address family and starts the
 * writer thread. Every interval, Run calls Flush, which snapshots all pools only when some pool's
 * Changes() differs from the mark last written, then replaces the file atomically. The destructor
 * stops and joins the writer and flushes once more. write_mu_ serializes Flush and guards written_
 * and failing_; mu_ guards stop_.
 */
#include "dns/fakeip/pool_file.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace ombrix::dns::fakeip {

namespace {

// The fake addresses map to names the user looked up: readable by the owner only.
constexpr unsigned kFilePerm = 0600;
// DecodePoolFile rejects any other version, and a missing field counts as 0.
constexpr int kFormatVersion = 1;

// A non-text value fails here, including the null that a missing "offset" gives.
Result<netip::IpAddr> AddrField(const nlohmann::json& j) {
  if (!j.is_string()) return Error::New("an address is not a text");
  return netip::IpAddr::Parse(j.get<std::string>());
}

// Written by hand rather than through the JSON library: the writer runs once a second over every
// pair of the pools, and this is several times cheaper. Names are DNS presentation text (ASCII,
// unusual bytes already as \DDD); quotes, backslashes and control bytes are escaped all the same.
void AppendJsonText(std::string_view text, std::string& out) {
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

}  // namespace

std::string EncodePoolFile(const std::vector<PoolState>& pools) {
  // Range and address texts go in unescaped; only names pass through AppendJsonText.
  std::string out = fmt::format("{{\"version\":{},\"pools\":[", kFormatVersion);
  for (size_t i = 0; i < pools.size(); ++i) {
    const PoolState& p = pools[i];
    if (i > 0) out.push_back(',');
    out += fmt::format("{{\"range\":\"{}\",\"offset\":\"{}\",\"cycled\":{},\"entries\":[", p.range.String(),
                       p.offset.String(), p.cycled);
    for (size_t j = 0; j < p.entries.size(); ++j) {
      if (j > 0) out.push_back(',');
      out += "[\"";
      out += p.entries[j].first.String();
      out += "\",";
      AppendJsonText(p.entries[j].second, out);
      out.push_back(']');
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

Result<std::vector<PoolState>> DecodePoolFile(std::string_view text) {
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error::New("not a JSON object");
  if (doc.value("version", 0) != kFormatVersion) return Error::New("unknown format version");
  const auto pools = doc.find("pools");
  if (pools == doc.end() || !pools->is_array()) return Error::New("no list of pools");
  std::vector<PoolState> out;
  for (const auto& p : *pools) {
    if (!p.is_object() || !p.contains("range") || !p["range"].is_string())
      return Error::New("a pool without range");
    PoolState s;
    auto range = netip::IpPrefix::Parse(p["range"].get<std::string>());
    if (!range) return range.error();
    s.range = *range;
    auto offset = AddrField(p.value("offset", nlohmann::json()));
    if (!offset) return offset.error();
    s.offset = *offset;
    s.cycled = p.value("cycled", false);
    const auto entries = p.find("entries");
    if (entries == p.end() || !entries->is_array()) return Error::New("a pool without entries");
    for (const auto& e : *entries) {
      // Each entry must be a two-element array whose second element is text; AddrField checks the
      // first.
      if (!e.is_array() || e.size() != 2 || !e[1].is_string())
        return Error::New("an entry is not [address, name]");
      auto ip = AddrField(e[0]);
      if (!ip) return ip.error();
      s.entries.emplace_back(*ip, e[1].get<std::string>());
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::unique_ptr<PoolFile> PoolFile::Open(std::string path, std::vector<std::shared_ptr<Pool>> pools,
                                         std::vector<std::string>& warnings, ErrorSink on_error,
                                         std::chrono::milliseconds interval) {
  auto data = platform::ReadFile(path);
  if (!data) {
    // A missing file is a first start and adds no warning.
    if (!data.error().HasCode(std::make_error_code(std::errc::no_such_file_or_directory))) {
      warnings.push_back(fmt::format("fake addresses start afresh: {}", data.error().Text()));
    }
  } else if (auto saved = DecodePoolFile(*data); !saved) {
    warnings.push_back(fmt::format("fake addresses start afresh: {}: {}", path, saved.error().Text()));
  } else {
    for (const auto& pool : pools) {
      for (const auto& state : *saved) {
        // A pool takes the first saved state of its family. The break also follows a failed
        // Restore, so a second state of that family is never tried.
        if (state.range.Addr().Is4() != pool->IpNet().Addr().Is4()) continue;
        if (Error err = pool->Restore(state)) {
          warnings.push_back(
              fmt::format("fake addresses of {} start afresh: {}: {}", pool->String(), path, err.Text()));
        }
        break;
      }
    }
  }
  return std::unique_ptr<PoolFile>(
      new PoolFile(std::move(path), std::move(pools), std::move(on_error), interval));
}

PoolFile::PoolFile(std::string path, std::vector<std::shared_ptr<Pool>> pools, ErrorSink on_error,
                   std::chrono::milliseconds interval)
    : path_(std::move(path)), pools_(std::move(pools)), on_error_(std::move(on_error)), interval_(interval) {
  // What was just read back is on disk already.
  for (const auto& p : pools_) written_.push_back(p->Changes());
  // The thread starts last, once written_ is filled, because Run's Flush reads it.
  thread_ = std::thread([this] { Run(); });
}

PoolFile::~PoolFile() {
  {
    std::lock_guard lk(mu_);
    // stop_ is set under mu_ so that the writer's wait cannot miss it between checking and
    // sleeping.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // The writer has ended: failing_ is ours alone now.
  if (Error err = Flush(); err && on_error_ && !failing_) on_error_(err);
}

void PoolFile::Run() {
  std::unique_lock lk(mu_);
  // Each loop pass is one interval; the predicate ends the loop as soon as stop_ is set.
  while (!cv_.wait_for(lk, interval_, [&] { return stop_; })) {
    // mu_ is released during Flush, so the destructor can set stop_ without waiting out a slow
    // write.
    lk.unlock();
    Error err = Flush();
    lk.lock();
    if (err && on_error_) {
      std::lock_guard wl(write_mu_);
      // Only the first error of a failing run is reported; a successful Flush clears failing_.
      if (!failing_) on_error_(err);
      failing_ = true;
    }
  }
}

Error PoolFile::Flush() {
  std::lock_guard lk(write_mu_);
  bool changed = false;
  for (size_t i = 0; i < pools_.size(); ++i) changed = changed || pools_[i]->Changes() != written_[i];
  if (!changed) return {};
  std::vector<PoolState> states;
  std::vector<uint64_t> marks;
  for (const auto& p : pools_) {
    // Each mark is that pool's Changes() at the moment of its copy, so later changes are caught by
    // the next pass.
    auto [state, mark] = p->Snapshot();
    states.push_back(std::move(state));
    marks.push_back(mark);
  }
  if (Error err = platform::WriteFileAtomic(path_, EncodePoolFile(states), kFilePerm)) {
    // On failure written_ keeps its old marks, so the next pass tries again.
    return Error::Wrap("save fake addresses", err);
  }
  written_ = std::move(marks);
  failing_ = false;
  return {};
}

}  // namespace ombrix::dns::fakeip
