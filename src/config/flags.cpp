/*
 * Parses command-line flags. StringVar, IntVar, BoolVar and MultiVar each register a typed target
 * pointer together with its default. Parse walks the arguments and writes each value through the
 * matching pointer, and PrintUsage lists the registered flags. Flags must come before other
 * arguments: parsing stops at the first argument that is not a flag, or just after "--", and
 * returns the rest. Integer and boolean texts go through ParseInt and ParseBool, and any failure
 * prints the message and the usage to the error stream.
 */
#include "config/flags.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "common/strings.h"

namespace ombrix::config {

namespace {

// Integers as a programmer writes them: an optional sign, then decimal, 0x hex, 0o or leading-0
// octal, or 0b binary; underscores may separate digits after a base prefix.
bool ParseInt(const std::string& s, int64_t* out) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // A lone sign is refused.
  if (v.empty()) return false;
  int base = 10;
  bool prefixed = false;
  // A leading 0 followed by anything else picks a base, while "0" alone stays decimal. The letter
  // is lowered with | 0x20, so "0X1F" is hex 31 and "017" is octal 15.
  if (v.size() > 1 && v[0] == '0') {
    const char p = static_cast<char>(v[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true, v.remove_prefix(2);
    else if (p == 'o')
      base = 8, prefixed = true, v.remove_prefix(2);
    else if (p == 'b')
      base = 2, prefixed = true, v.remove_prefix(2);
    else
      base = 8, prefixed = true, v.remove_prefix(1);
  }
  // A bare prefix such as "0x" is refused.
  if (v.empty()) return false;
  uint64_t acc = 0;
  // The magnitude may reach 2^63 only when the number is negative: -9223372036854775808 parses and
  // 9223372036854775808 does not.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  // prev starts as "_", so an underscore straight after the prefix, as in "0x_ff", is refused just
  // like a doubled one. Without a prefix, no underscore is allowed at all.
  char prev = '_';
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '_') {
      if (!prefixed || prev == '_') return false;
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return false;
    // Letters give the values 10 to 35, so "0b2" or "0o8" fails here.
    if (d >= base) return false;
    // The check comes before the multiply. In base 10 with acc at 922337203685477580, digit 7
    // lands exactly on the positive limit, while digit 8 would pass it and is refused.
    if (acc > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    prev = c;
  }
  // A trailing underscore is refused.
  if (prev == '_') return false;
  *out = neg ? static_cast<int64_t>(~acc + 1) : static_cast<int64_t>(acc);
  return true;
}

bool ParseBool(const std::string& s, bool* out) {
  // Only these exact spellings are accepted; "yes" or "TRue" fail.
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (s == t) return *out = true, true;
  for (const char* f : kFalse)
    if (s == f) return *out = false, true;
  return false;
}

}  // namespace

// Joins the values with commas, without escaping; MultiVar shows this text as the default.
std::string MultiFlag::String() const {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += values[i];
  }
  return out;
}

// The target takes the default at once, so it still holds it if the flag never appears. An empty
// default shows no default text in the usage.
void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), Kind::kString, p, def.empty() ? "" : Quote(def)});
}

// A zero default is not shown in the usage.
void FlagSet::IntVar(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), Kind::kInt, p, def == 0 ? "" : std::to_string(def)});
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  // Only a true default is shown in the usage.
  flags_.push_back({std::move(name), std::move(usage), Kind::kBool, p, def ? "true" : ""});
}

// The target is not reset. Values already in it act as its default and are shown, and values from
// the command line are appended after them.
void FlagSet::MultiVar(MultiFlag* p, std::string name, std::string usage) {
  const std::string shown = p->String();
  flags_.push_back({std::move(name), std::move(usage), Kind::kMulti, p, shown});
}

// Called only on text that starts with "-". It strips one or two dashes and anything from "=", so
// "--listen=x" tests "listen".
bool FlagSet::NamesFlag(const std::string& arg) const {
  std::string_view name = arg;
  name.remove_prefix(name.starts_with("--") ? 2 : 1);
  name = name.substr(0, name.find('='));
  return name == "h" || name == "help" || Find(std::string(name)) != nullptr;
}

const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// The why text is set to "parse error" only for int and bool values; string and multi values are
// always accepted.
bool FlagSet::Set(const Flag& f, const std::string& value, std::string* why) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return true;
    case Kind::kMulti:
      static_cast<MultiFlag*>(f.target)->values.push_back(value);
      return true;
    case Kind::kInt: {
      int64_t v;
      if (!ParseInt(value, &v)) {
        *why = "parse error";
        return false;
      }
      *static_cast<int64_t*>(f.target) = v;
      return true;
    }
    case Kind::kBool: {
      bool v;
      if (!ParseBool(value, &v)) {
        *why = "parse error";
        return false;
      }
      *static_cast<bool*>(f.target) = v;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  Outcome out;
  // Every failure prints the message and then the usage, and clears rest, so no half-parsed
  // argument list is returned.
  auto fail = [&](const std::string& message) {
    err << message << "\n";
    PrintUsage(err);
    out.status = Status::kError;
    out.rest.clear();
    return out;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-", or any argument not starting with "-", ends the flags and is left in rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Texts such as "---x" and "-=x" are syntax errors.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* f = Find(name);
    if (!f) {
      // -h and -help give help only when no flag of that name was registered.
      if (name == "h" || name == "help") {
        PrintUsage(err);
        out.status = Status::kHelp;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    std::string why;
    // A boolean takes a value only through "=": "-v false" sets -v to true and leaves "false" as
    // the first remaining argument.
    if (f->kind == Kind::kBool) {
      if (!has_value) value = "true";
      if (!Set(*f, value, &why))
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + why);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
      // "-u -l 127.0.0.1:5353": the value is forgotten, and the next flag would be taken for it.
      // A value that starts with a dash is still possible, written with "=".
      if (value.size() > 1 && value[0] == '-' && f->kind != Kind::kInt) {
        // Integer flags skip this test, so "-ttl -5" takes -5 as the value. For other kinds, a
        // registered flag name is an error, and any other dash-led value only draws a warning.
        if (NamesFlag(value)) {
          return fail("flag needs an argument: -" + name + " (the next argument, " + value +
                      ", is a flag; write -" + name + "=" + value + " if it is meant as the value)");
        }
        err << "Warning: the value of -" << name << " starts with \"-\": " << Quote(value) << "\n";
      }
    }
    if (!Set(*f, value, &why))
      return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + why);
  }
  // rest holds every argument from the first non-flag on: "-l :53 run x" leaves "run" and "x".
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  for (const auto& f : flags_) {
    out << "  -" << f.name;
    // A boolean shows no type word, since it takes no separate argument.
    switch (f.kind) {
      case Kind::kString:
        out << " string";
        break;
      case Kind::kInt:
        out << " int";
        break;
      case Kind::kMulti:
        out << " value";
        break;
      case Kind::kBool:
        break;
    }
    out << "\n    \t" << f.usage;
    // Empty default texts, from an empty string, 0, false or no preset values, are left out.
    if (!f.def_text.empty()) out << " (default " << f.def_text << ")";
    out << "\n";
  }
}

}  // namespace ombrix::config
