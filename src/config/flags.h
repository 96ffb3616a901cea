// The command-line flag parser shared by the commands: one or two leading dashes, "=value" or the
// next argument, switches without a value, repeatable text flags, parsing stops at the first
// argument that is not a flag.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace ombrix::config {

// A repeatable text flag: every occurrence appends its value.
struct MultiFlag {
  std::vector<std::string> values;
  std::string String() const;  // the values joined with ","
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers a flag over caller-owned storage, which receives the default at once. Several names
  // may share one variable (a short and a long name).
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void IntVar(int64_t* p, std::string name, int64_t def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void MultiVar(MultiFlag* p, std::string name, std::string usage);

  enum class Status {
    kOk,
    kHelp,   // -h or -help was asked for; the listing has been printed
    kError,  // the error and the listing have been printed
  };
  struct Outcome {
    Status status = Status::kOk;
    std::vector<std::string> rest;  // the arguments from the first non-flag on
  };

  // Parses the arguments; help and errors go to `err`.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  // "Usage of NAME:" and one entry per flag, in registration order.
  void PrintUsage(std::ostream& out) const;

  // The exit status a command ends with after a parse that did not succeed: 0 for help, 2 for errors.
  static int ExitStatus(Status s) { return s == Status::kHelp ? 0 : 2; }

  const std::string& Name() const { return name_; }

 private:
  enum class Kind { kString, kInt, kBool, kMulti };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    void* target;
    std::string def_text;  // the default as shown in the listing; empty means none
  };
  const Flag* Find(const std::string& name) const;
  // Whether `arg` ("-l", "--listen=x", "-h") is written as one of this set's flags.
  bool NamesFlag(const std::string& arg) const;
  // Sets the flag from text; false with a reason when the text does not convert.
  bool Set(const Flag& f, const std::string& value, std::string* why);

  std::string name_;
  std::vector<Flag> flags_;
};

}  // namespace ombrix::config
