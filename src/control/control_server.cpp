#include "control/control_server.h"

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "common/strings.h"
#include "common/url.h"
#include "net/http1_io.h"
#include "net/listen.h"
#include "net/stream.h"
#include "platform/process.h"

namespace ombrix::control {

namespace http = net::http;
using http::Request;
using http::Response;

namespace {

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

Response JsonResponse(std::string body) {
  Response resp;
  resp.headers.Add("Content-Type", "application/json");
  resp.body = std::move(body);
  resp.body.push_back('\n');
  return resp;
}

// Objects with their keys in alphabetical order, as every reply writes them.
std::string StatusObject(std::string_view status) {
  std::string out = "{\"status\":";
  AppendJsonString(out, status);
  return out + "}";
}

// Nameservers go out with their passwords hidden: whoever may ask this API need not see them, and
// the answer may end up in a log or a terminal's scrollback.
std::string PolicyListJson(const std::vector<policy::PolicyEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"domain\":";
    AppendJsonString(out, entries[i].domain);
    out += ",\"nameservers\":[";
    for (size_t j = 0; j < entries[i].name_servers.size(); ++j) {
      if (j > 0) out.push_back(',');
      AppendJsonString(out, RedactUrl(entries[i].name_servers[j]));
    }
    out += "]}";
  }
  return out + "]";
}

Response MethodNotAllowed() {
  Response resp = TextResponse(405, "POST required");
  resp.headers.Add("Allow", "POST");
  return resp;
}

// A body that a web page can send without asking the API first is refused: a page may post forms
// and plain text anywhere, but JSON only after a CORS preflight, which this API never answers.
// Parameters ("; charset=utf-8") are allowed.
bool IsJsonContentType(const std::string* value) {
  if (!value) return false;
  std::string_view media = *value;
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return EqualFoldAscii(media, "application/json");
}

// Why a POST route refuses the request before looking at its body, or nothing.
std::optional<Response> PostRefusal(const Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  if (!IsJsonContentType(req.headers.Get("Content-Type")))
    return TextResponse(415, "Content-Type must be application/json");
  return std::nullopt;
}

}  // namespace

std::string StopReplyBody() {
  return StatusObject("shutting down") + "\n";
}

bool IsStopReply(const Response& resp) {
  const std::string* type = resp.headers.Get("Content-Type");
  return resp.status == 200 && type && *type == "application/json" && resp.body == StopReplyBody();
}

Response TextResponse(int status, std::string_view message) {
  Response resp;
  resp.status = status;
  resp.headers.Add("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Add("X-Content-Type-Options", "nosniff");
  resp.body = std::string(message) + "\n";
  return resp;
}

struct ControlServer::Impl {
  // One client connection and its HTTP state.
  struct Conn {
    explicit Conn(asio::ip::tcp::socket s, const http::Limits& limits)
        : stream(std::move(s)), conn(stream, limits) {}
    net::TcpStream stream;
    http::ServerConn conn;
  };

  std::shared_ptr<policy::PolicyStore> store;
  PolicyChangeFn on_policy_change;
  StopFn on_stop;
  ControlOptions options;

  asio::io_context io{1};
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::thread io_thread;
  // Store changes and rebuilds write files and build resolvers: they run here, not on the thread
  // that serves the connections. One thread, so they also run one at a time.
  asio::thread_pool worker{1};
  uint16_t port = 0;
  bool started = false;
  bool stopped = false;

  std::set<Conn*> conns;  // the io thread's own

  std::mutex mu;  // guards what Stop waits for
  std::condition_variable cv;
  bool stopping = false;
  int active = 0;

  asio::awaitable<void> Accept() {
    asio::steady_timer pause(io);
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(kUseTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || IsStopping()) co_return;
        // Out of descriptors and the like pass; try again a little later.
        pause.expires_after(std::chrono::milliseconds(100));
        (void)co_await pause.async_wait(kUseTuple);
        continue;
      }
      asio::co_spawn(io, Serve(std::move(sock)), asio::detached);
    }
  }

  bool IsStopping() {
    std::lock_guard lk(mu);
    return stopping;
  }

  asio::awaitable<void> Serve(asio::ip::tcp::socket sock) {
    {
      std::lock_guard lk(mu);
      if (stopping) co_return;
      ++active;
    }
    Conn c(std::move(sock), http::Limits{.max_body_bytes = options.max_body_bytes});
    conns.insert(&c);
    for (;;) {
      auto req = co_await c.conn.ReadRequest(http::Clock::now() + options.request_timeout);
      if (!req) {
        if (auto resp = http::ResponseForReadError(req.error())) {
          // Like every other error of this API: a line of text, not to be taken for anything else.
          resp->body.push_back('\n');
          resp->headers.Set("X-Content-Type-Options", "nosniff");
          (void)co_await c.conn.WriteResponse(*resp, http::Clock::now() + options.request_timeout);
        }
        break;
      }
      Outcome outcome = Handle(*req);
      if (auto* change = std::get_if<Change>(&outcome)) {
        outcome = co_await asio::co_spawn(
            worker.get_executor(), [change]() -> asio::awaitable<Reply> { co_return (*change)(); },
            asio::use_awaitable);
      }
      Reply& reply = std::get<Reply>(outcome);
      const Error written =
          co_await c.conn.WriteResponse(reply.response, http::Clock::now() + options.request_timeout);
      // The reply is on its way (or the client left): the stop may begin.
      if (reply.stop_after && on_stop) on_stop();
      if (written || !c.conn.KeepOpen() || IsStopping()) break;
    }
    conns.erase(&c);
    c.stream.Close();
    std::lock_guard lk(mu);
    --active;
    cv.notify_all();
  }

  // A change of the store with its rebuild, and its answer. It writes files, waits for the file's
  // lock and builds resolvers: it runs on the worker.
  using Change = std::function<Reply()>;
  // Every other answer is given at once on the connection's thread, so that status, list and stop
  // never wait behind a change.
  using Outcome = std::variant<Reply, Change>;

  Outcome Handle(const Request& req);
  Outcome HandlePolicyAdd(const Request& req);
  Outcome HandlePolicyRemove(const Request& req);
  std::optional<Reply> Refusal(const Request& req) const;
  Reply PolicyChanged(Response ok);
};

// A web page can make the user's browser send requests here, and through DNS rebinding even read
// the replies. Browsers mark such requests: they carry an Origin, a Sec-Fetch-Site other than
// none or same-origin, or a Host that names the page's site rather than this address. Local
// programs (curl, stop) send none of these marks.
std::optional<ControlServer::Reply> ControlServer::Impl::Refusal(const Request& req) const {
  if (req.headers.Has("Origin"))
    return Reply{TextResponse(403, "forbidden: cross-origin requests are refused")};
  if (const std::string* site = req.headers.Get("Sec-Fetch-Site");
      site && !EqualFoldAscii(*site, "none") && !EqualFoldAscii(*site, "same-origin")) {
    return Reply{TextResponse(403, "forbidden: cross-site requests are refused")};
  }
  const std::string* host = req.headers.Get("Host");
  const std::string with_port = ":" + std::to_string(port);
  auto allowed = [&](std::string_view h) {
    for (std::string_view name : {"127.0.0.1", "localhost"}) {
      if (EqualFoldAscii(h, std::string(name) + with_port) || (port == 80 && EqualFoldAscii(h, name)))
        return true;
    }
    return false;
  };
  if (!host || !allowed(*host)) {
    return Reply{
        TextResponse(403, "forbidden: the Host must be 127.0.0.1" + with_port + " or localhost" + with_port)};
  }
  return std::nullopt;
}

ControlServer::Reply ControlServer::Impl::PolicyChanged(Response ok) {
  if (on_policy_change) {
    if (Error err = on_policy_change()) {
      return Reply{TextResponse(500, "policy stored, but the DNS chain was not rebuilt: " + err.Text())};
    }
  }
  return Reply{std::move(ok)};
}

namespace {

// The answer to a change that the store refused or could not make.
Response StoreFailure(const Error& err) {
  if (err.Is(policy::ErrDomainExists())) return TextResponse(409, err.Text());
  // Another process holds the file: nothing was changed, and the client may try again.
  if (err.Is(policy::ErrPolicyFileBusy())) return TextResponse(503, err.Text());
  // A change that was not saved is no success: the next start would not have it.
  return TextResponse(500, err.Text());
}

}  // namespace

ControlServer::Impl::Outcome ControlServer::Impl::HandlePolicyAdd(const Request& req) {
  if (auto refused = PostRefusal(req)) return Reply{std::move(*refused)};
  auto entry = policy::DecodePolicyEntry(req.body);
  if (!entry) return Reply{TextResponse(400, "invalid JSON: " + entry.error().Text())};
  if (entry->domain.empty()) return Reply{TextResponse(400, "domain is required")};
  if (entry->name_servers.empty()) return Reply{TextResponse(400, "nameservers is required")};
  entry->domain = policy::NormalizeDomain(entry->domain);
  return Change([this, e = std::move(*entry)] {
    // On the worker: the check makes upstream clients, which may load the trust store.
    if (options.check_entry) {
      if (Error bad = options.check_entry(e)) {
        std::string message = bad.Text();
        for (const auto& note : bad.Notes()) message += "\n" + note;
        return Reply{TextResponse(400, message)};
      }
    }
    if (Error err = store->Add(e)) return Reply{StoreFailure(err)};
    std::string body = "{\"domain\":";
    AppendJsonString(body, e.domain);
    body += ",\"status\":\"ok\"}";
    return PolicyChanged(JsonResponse(std::move(body)));
  });
}

ControlServer::Impl::Outcome ControlServer::Impl::HandlePolicyRemove(const Request& req) {
  if (auto refused = PostRefusal(req)) return Reply{std::move(*refused)};
  auto entry = policy::DecodePolicyEntry(req.body, /*domain_only=*/true);
  if (!entry) return Reply{TextResponse(400, "invalid JSON: " + entry.error().Text())};
  return Change([this, domain = policy::NormalizeDomain(entry->domain)] {
    auto removed = store->Remove(domain);
    if (!removed) return Reply{StoreFailure(removed.error())};
    if (!*removed) return Reply{TextResponse(404, "domain not found")};
    return PolicyChanged(JsonResponse(StatusObject("ok")));
  });
}

ControlServer::Impl::Outcome ControlServer::Impl::Handle(const Request& req) {
  if (auto refused = Refusal(req)) return std::move(*refused);
  const std::string_view path = req.Path();
  if (path == "/api/policy/add") return HandlePolicyAdd(req);
  if (path == "/api/policy/remove") return HandlePolicyRemove(req);
  // The store's list in memory: it follows every change made here, and reading it never waits
  // for the file.
  if (path == "/api/policy/list") return Reply{JsonResponse(PolicyListJson(store->List()))};
  if (path == "/api/stop") {
    // Not a GET: an <img> on any web page could send that.
    if (auto refused = PostRefusal(req)) return Reply{std::move(*refused)};
    return Reply{JsonResponse(StatusObject("shutting down")), true};
  }
  if (path == "/api/status") {
    return Reply{JsonResponse(fmt::format("{{\"pid\":{},\"policies\":{},\"status\":\"running\"}}",
                                          platform::CurrentPid(), store->List().size()))};
  }
  return Reply{TextResponse(404, "404 page not found")};
}

ControlServer::ControlServer(std::shared_ptr<policy::PolicyStore> store, PolicyChangeFn on_policy_change,
                             StopFn on_stop, ControlOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->store = std::move(store);
  impl_->on_policy_change = std::move(on_policy_change);
  impl_->on_stop = std::move(on_stop);
  impl_->options = options;
}

std::unique_ptr<ControlServer> ControlServer::NewControlServer(std::shared_ptr<policy::PolicyStore> store,
                                                               PolicyChangeFn on_policy_change,
                                                               StopFn on_stop, ControlOptions options) {
  return std::unique_ptr<ControlServer>(
      new ControlServer(std::move(store), std::move(on_policy_change), std::move(on_stop), options));
}

ControlServer::~ControlServer() {
  Stop();
}

Error ControlServer::Start(const std::string& addr) {
  auto acceptor = net::OpenStreamListener("tcp", addr, impl_->io.get_executor());
  if (!acceptor) return acceptor.error();
  std::error_code ec;
  impl_->port = acceptor->local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(*acceptor));
  impl_->started = true;
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->io_thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  return {};
}

void ControlServer::Stop() {
  Impl& s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;
  asio::post(s.io, [&s] {
    {
      std::lock_guard lk(s.mu);
      s.stopping = true;
      s.cv.notify_all();  // with no connection left, nothing else would wake Stop
    }
    std::error_code ec;
    s.acceptor->close(ec);
    // Connections waiting for a request end now; the others finish the one they are serving.
    for (Impl::Conn* c : s.conns) {
      if (c->conn.Idle()) c->stream.Cancel();
    }
  });
  {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.stopping && s.active == 0; });
  }
  s.io.stop();
  s.io_thread.join();
  s.worker.join();
}

uint16_t ControlServer::Port() const {
  return impl_->port;
}

}  // namespace ombrix::control
