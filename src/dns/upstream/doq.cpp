#include "dns/upstream/doq.h"

#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "common/strings.h"
#include "log/log.h"
#include "net/quic_stream.h"

namespace ombrix::dns {

namespace {

constexpr size_t kMaxMessage = 65535;
constexpr size_t kBufferSize = kMaxMessage + 2;

// The process's 65537-byte message buffers (a 2-byte length and at most 65535 bytes), handed out
// and taken back so that an exchange allocates nothing beyond its messages.
class BufferPool {
 public:
  struct Giveback {
    void operator()(std::string* s) const { Instance().Put(s); }
  };
  using Buffer = std::unique_ptr<std::string, Giveback>;

  static BufferPool& Instance() {
    static BufferPool pool;
    return pool;
  }
  Buffer Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        std::string* s = free_.back().release();
        free_.pop_back();
        return Buffer(s);
      }
    }
    auto* s = new std::string();
    s->reserve(kBufferSize);
    return Buffer(s);
  }

 private:
  void Put(std::string* s) {
    std::unique_ptr<std::string> owned(s);
    owned->clear();
    // A buffer that grew for an oversized message is not kept.
    if (owned->capacity() > 2 * kBufferSize) return;
    std::lock_guard lk(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(owned));
  }
  static constexpr size_t kKeep = 256;
  std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> free_;
};

// While alive, the end of ctx aborts `stream` on the connection's executor at once.
async::Registration AbortWhenDone(const async::Context& ctx, const net::QuicConnPtr& conn,
                                  const std::shared_ptr<net::QuicStream>& stream) {
  std::weak_ptr<net::QuicStream> weak = stream;
  return ctx.OnDone([weak, ctx, ex = conn->get_executor()] {
    asio::post(ex, [weak, ctx] {
      if (auto s = weak.lock()) s->Abort(DnsOverQuic::kDoqRequestCancelled, ctx.Err());
    });
  });
}

}  // namespace

DnsOverQuic::DnsOverQuic(std::string addr, net::DialerPtr dialer, bool skip_cert_verify,
                         std::string name_cert_verify)
    : addr_(std::move(addr)),
      dialer_(std::move(dialer)),
      skip_cert_verify_(skip_cert_verify),
      name_cert_verify_(std::move(name_cert_verify)) {}

DnsOverQuic::~DnsOverQuic() {
  Close();
}

Error DnsOverQuic::Close() {
  if (auto conn = conn_.Drop(nullptr)) conn->CloseSoon(kDoqNoError);
  return {};
}

net::QuicConnPtr DnsOverQuic::ConnectionForTest() const {
  return conn_.Current();
}

bool DnsOverQuic::HasConnection() const {
  return conn_.Current() != nullptr;
}

asio::awaitable<MsgResult> DnsOverQuic::ExchangeContext(async::Context ctx, ConstMsgPtr query) {
  dnsmsg::Message copy = *query;
  const uint16_t id = copy.id;
  copy.id = 0;
  const bool cached = HasConnection();
  Attempt a = co_await ExchangeQuic(ctx, copy);
  for (int retries = 0; cached && a.err && IsQuicRetryError(a.err) && !ctx.Done() && retries < 2; ++retries) {
    log::Debugln("re-creating the QUIC connection and retrying due to {}", a.err);
    CloseConnWithError(a.conn, a.err);
    a = co_await ExchangeQuic(ctx, copy);
  }
  // A query the caller gave up on says nothing against the connection, unless the deadline passed
  // before the server even acknowledged the query: then the connection is presumed dead. Either
  // way the connection is taken out of service without cutting the streams of other queries
  // (CloseConnWithError).
  const bool given_up = ctx.Done() && (a.err.Is(async::Canceled()) || a.err.Is(async::DeadlineExceeded()));
  if (a.err && (!given_up || (a.err.Is(async::DeadlineExceeded()) && !a.acked)))
    CloseConnWithError(a.conn, a.err);
  if (a.msg) a.msg->id = id;
  co_return MsgResult{std::move(a.msg), std::move(a.err)};
}

asio::awaitable<DnsOverQuic::Attempt> DnsOverQuic::ExchangeQuic(async::Context ctx,
                                                                const dnsmsg::Message& query) {
  auto buf = BufferPool::Instance().Get();
  buf->assign(2, '\0');
  if (Error e = query.Pack(*buf))
    co_return Attempt{nullptr, Error::Wrap("failed to pack DNS message for DoQ", e), {}};
  const size_t len = buf->size() - 2;
  if (len > kMaxMessage) {
    co_return Attempt{nullptr, Error::Format("DNS message is too large: {} > {}", len, kMaxMessage), {}};
  }
  (*buf)[0] = static_cast<char>(len >> 8);
  (*buf)[1] = static_cast<char>(len & 0xff);

  auto conn = co_await GetConnection(ctx);
  if (!conn) co_return Attempt{nullptr, conn.error(), {}};
  // openStream: on failure the connection is replaced and the stream opened on the new one.
  auto stream = co_await (*conn)->Run(net::QuicStreamApp::Open(ctx, *conn));
  // A cancelled caller says nothing about the connection; a deadline that passed while waiting
  // for stream credit takes it out of service (code 0), as a failed open would.
  if (!stream && ctx.Done()) {
    if (ctx.Err().Is(async::DeadlineExceeded())) CloseConnWithError(*conn, {});
    co_return Attempt{nullptr, ctx.Err(), *conn};
  }
  if (!stream) {
    const net::QuicConnPtr failed = *conn;
    conn = co_await GetConnection(ctx, failed);
    if (!conn) co_return Attempt{nullptr, conn.error(), {}};
    stream = co_await (*conn)->Run(net::QuicStreamApp::Open(ctx, *conn));
    if (!stream) co_return Attempt{nullptr, stream.error(), *conn};
  }
  std::shared_ptr<net::QuicStream> s = std::move(*stream);

  // The rest runs on the connection's executor, which owns the stream.
  auto exchange = [](async::Context ctx, net::QuicConnPtr conn, std::shared_ptr<net::QuicStream> s,
                     std::string* buf, std::string addr) -> asio::awaitable<std::optional<Attempt>> {
    auto reg = AbortWhenDone(ctx, conn, s);
    auto done = [&s](Attempt a) {
      a.acked = s->Acknowledged();
      return std::optional<Attempt>(std::move(a));
    };
    if (ctx.Done()) s->Abort(kDoqRequestCancelled, ctx.Err());
    if (Error e = s->Write(*buf, true))
      co_return done(Attempt{nullptr, Error::Wrap("failed to write to a QUIC stream", e), conn});
    uint8_t prefix[2];
    if (Error e = co_await s->ReadFull(prefix)) {
      co_return done(Attempt{nullptr, Error::Wrap("reading response length from " + addr, e), conn});
    }
    const size_t n = static_cast<size_t>(prefix[0]) << 8 | prefix[1];
    if (n == 0) co_return done(Attempt{nullptr, Error::New("received empty response from " + addr), conn});
    buf->resize(n);
    if (Error e = co_await s->ReadFull({reinterpret_cast<uint8_t*>(buf->data()), n})) {
      co_return done(Attempt{nullptr, Error::Wrap("reading response from " + addr, e), conn});
    }
    auto reply = std::make_shared<dnsmsg::Message>();
    if (Error e = dnsmsg::Message::Unpack(*buf, *reply)) {
      co_return done(Attempt{nullptr, Error::Wrap("unpacking response from " + addr, e), conn});
    }
    co_return done(Attempt{std::move(reply), {}, conn});
  };
  auto r = co_await asio::co_spawn((*conn)->get_executor(), exchange(ctx, *conn, s, buf.get(), addr_),
                                   asio::use_awaitable);

  // The stream is dropped on its own executor: that is where it may touch the connection.
  asio::post((*conn)->get_executor(), [s = std::move(s)] {});
  co_return std::move(*r);
}

asio::awaitable<Result<net::QuicConnPtr>> DnsOverQuic::GetConnection(async::Context ctx,
                                                                     const net::QuicConnPtr& replace) {
  // Its streams in flight finish first; closing it at once would fail them all.
  if (replace) {
    if (auto old = conn_.Drop(replace)) old->CloseWhenIdle(kDoqNoError);
  }
  auto got = co_await conn_.Get(ctx, [this](async::Context c) { return OpenConnection(std::move(c)); });
  co_return std::move(got.value);
}

asio::awaitable<Result<net::QuicConnPtr>> DnsOverQuic::OpenConnection(async::Context ctx) {
  auto probe = co_await dialer_->DialContext(ctx, "udp", addr_);
  if (!probe) co_return Error::Wrap("failed to open a QUIC connection", probe.error());
  const std::string remote = (*probe)->RemoteAddr();
  (*probe)->Close();
  std::string ip, port;
  if (Error e = SplitHostPort(remote, ip, port)) co_return e;
  std::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) co_return Error::New("invalid address " + Quote(ip));
  auto sock = co_await dialer_->ListenPacket(ctx, "udp", remote);
  if (!sock) co_return sock.error();

  std::string host, host_port;
  if (Error e = SplitHostPort(addr_, host, host_port)) co_return e;
  auto tls = std::make_shared<tls::TlsConfig>();
  tls->server_name = host;
  tls->insecure_skip_verify = skip_cert_verify_;
  tls->next_protos = {"doq"};
  tls->session_cache = sessions_;
  auto completed = tls::GetTlsConfig({tls, name_cert_verify_});
  if (!completed) co_return completed.error();

  net::QuicConn::DialOptions opts;
  opts.peer = asio::ip::udp::endpoint(address, static_cast<uint16_t>(std::stoi(port)));
  opts.tls = *completed;
  opts.config = quic_config_.GetQuicConfig();
  opts.early = false;  // a full handshake: DNS over QUIC sends nothing in 0-RTT
  auto conn = co_await net::QuicConn::Dial(ctx, std::move(*sock), std::move(opts), [](net::QuicConn& c) {
    return std::make_unique<net::QuicStreamApp>(c);
  });
  if (!conn) co_return Error::Wrap("opening quic connection to " + addr_, conn.error());
  co_return *conn;
}

void DnsOverQuic::CloseConnWithError(const net::QuicConnPtr& failed, const Error& err) {
  // Only the connection that failed: a new one that another query opened meanwhile stays.
  auto conn = conn_.Drop(failed, [&](const net::QuicConnPtr&) {
    if (IsEarlyDataRejected(err)) quic_config_.ResetQuicConfig();
  });
  // New queries go to a new connection from now on; this one ends with the queries it carries.
  if (conn) conn->CloseWhenIdle(err ? kDoqInternalError : kDoqNoError);
}

std::shared_ptr<DnsOverQuic> NewDoQ(const std::string& addr, const ResolverHandle& resolver,
                                    const std::map<std::string, std::string>& params) {
  auto param = [&](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  return std::make_shared<DnsOverQuic>(addr, NewDnsDialer(resolver), param("skip-cert-verify") == "true",
                                       param("name-cert-verify"));
}

}  // namespace ombrix::dns
