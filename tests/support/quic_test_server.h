// A DNS-over-QUIC server of our own on ngtcp2's server API, for behaviour a well-behaved server
// will not show: closing idle connections with code 0, empty or short answers, silence, stream
// resets, stateless resets after forgetting its connections, refusing 0-RTT, granting no streams,
// garbage datagrams. It runs on a thread of its own on 127.0.0.1 and answers every A question
// with 192.0.2.1 itself (no upstream).
//
// With Options::http3 it speaks DNS over HTTPS on HTTP/3 instead (ALPN "h3", a GET with the
// query in "dns="), its frames and header blocks written by hand so that it can break the rules:
// header blocks of any size, interim (103) responses without end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace ombrix::testing {

class QuicTestServer {
 public:
  // What the server does with each query stream.
  enum class Answer {
    kNormal,        // a reply for the question, with its 2-byte length, then FIN
    kEmpty,         // a length of 0, then FIN
    kSilent,        // nothing; the stream stays open
    kReset,         // RESET_STREAM (and STOP_SENDING) with code 5
    kShort,         // announces 100 bytes, sends 10, then FIN
    kGarbage,       // no answer; random datagrams to the client instead
    kBlackhole,     // from this query on, nothing is read or sent (not even an ACK)
    kCloseNoError,  // CONNECTION_CLOSE with application code 0 instead of an answer
    // HTTP/3 only:
    kHugeHeaderBlock,  // the answer's header block holds header_bytes of tiny fields
    kInterim,          // interim_blocks 103 responses of header_bytes each, then the answer
    kEndlessInterim,   // 103 responses of about 1 kB each, until stopped (64 MB at most)
  };
  struct Options {
    std::string cert_file;
    std::string key_file;
    bool allow_early_data = true;     // refuse 0-RTT when false (resumption still works)
    uint64_t max_streams_bidi = 100;  // 0: grant no streams at all
    // Close a connection with application code 0 after this long without a packet (0: never).
    std::chrono::milliseconds idle_close{0};
    bool send_tokens = true;  // NEW_TOKEN after each handshake
    bool http3 = false;       // DNS over HTTPS on HTTP/3 instead of DNS over QUIC
    // The HTTP/3 answers' header sizes (bytes of encoded fields per block) and interim count.
    size_t header_bytes = 3 << 20;
    int interim_blocks = 3;
  };

  explicit QuicTestServer(Options opts);
  ~QuicTestServer();
  QuicTestServer(const QuicTestServer&) = delete;
  QuicTestServer& operator=(const QuicTestServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // For the next `times` queries (all of them when negative), then kNormal again. Also lifts a
  // black hole.
  void SetAnswer(Answer a, int times = -1);
  void SetAllowEarlyData(bool on) { allow_early_data_ = on; }
  // Drops every connection without a word, as a restarted server would: the next packet of an
  // old connection draws a stateless reset. Tickets and tokens stay valid.
  void ForgetConnections();

  // Counters since start.
  int Connections() const { return connections_; }  // connections accepted
  int Handshakes() const { return handshakes_; }    // handshakes completed
  int EarlyDataAccepted() const { return early_accepted_; }
  int Resumed() const { return resumed_; }
  int TokensReceived() const { return tokens_seen_; }  // Initial packets carrying a token
  int Queries() const { return queries_; }
  int LastQueryId() const { return last_query_id_; }  // the message ID seen on the wire
  int StatelessResets() const { return resets_sent_; }
  int LiveConnections() const { return live_; }
  // The application error code the last request stream was closed with (-1: none closed yet),
  // and the bytes of interim responses queued for the client so far (HTTP/3).
  int64_t LastStreamCloseCode() const { return last_close_code_; }
  int64_t InterimBytes() const { return interim_bytes_; }
  // The SETTINGS_MAX_FIELD_SECTION_SIZE the client announced (-1: none).
  int64_t PeerMaxFieldSection() const { return peer_max_field_section_; }
  // Waits (up to `limit`) until `pred` holds. The limit is generous: on a loaded machine the
  // client's and the server's loops may both wait their turn before an idle close is seen.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<Answer> answer_{Answer::kNormal};
  std::atomic<bool> allow_early_data_{true};
  std::atomic<int> connections_{0}, handshakes_{0}, early_accepted_{0}, resumed_{0}, tokens_seen_{0},
      queries_{0}, resets_sent_{0}, live_{0}, last_query_id_{-1}, answer_times_{-1};
  std::atomic<int64_t> last_close_code_{-1}, interim_bytes_{0}, peer_max_field_section_{-1};
  std::thread thread_;
};

}  // namespace ombrix::testing
