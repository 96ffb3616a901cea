// An output stream that hands each complete line to a function: what the start command prints goes
// to the log (and errors to the event log) when the service manager runs it, as a service has no
// console.
#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace ombrix::cmd {

class LineStream : public std::ostream {
 public:
  // `on_line` receives each line without its line end; empty lines are dropped. Several threads may
  // write: each write is whole.
  explicit LineStream(std::function<void(std::string_view)> on_line)
      : std::ostream(&buf_), buf_(std::move(on_line)) {}
  ~LineStream() override { buf_.Finish(); }

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
    // What is left without a line end, as a line of its own.
    void Finish() {
      std::lock_guard lk(mu_);
      Emit();
    }

   protected:
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lk(mu_);
      for (std::streamsize i = 0; i < n; ++i) {
        if (s[i] == '\n') {
          Emit();
        } else {
          pending_.push_back(s[i]);
        }
      }
      return n;
    }

   private:
    void Emit() {
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      if (!pending_.empty()) on_line_(pending_);
      pending_.clear();
    }

    std::function<void(std::string_view)> on_line_;
    std::mutex mu_;
    std::string pending_;
  };

  Buf buf_;
};

}  // namespace ombrix::cmd
