/*
 * Tests FlagSet, which binds named flags to variables the caller owns, and ParseStartFlags, which
 * fills StartOptions for the start command. Each case builds a fresh set over fresh Vars through
 * Make and calls Parse with an argument list and an output stream. It then checks the returned
 * status, the arguments left in rest, the variables and the text written to the stream. Errors and
 * help requests write the usage listing to that stream, and ExitStatus turns an error into 2 and
 * help into 0.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "config/start_flags.h"

namespace ombrix::config {
namespace {

using Status = FlagSet::Status;

// Both listen names write s and both upstream names append to m. So when both names of a pair are
// given, the later one decides s, while m keeps every value.
struct Vars {
  std::string s;
  int64_t n = 0;
  bool b = false;
  MultiFlag m;
};

// Registration order is the order of the usage listing, and size defaults to 7, which the accepted
// cases expect wherever size is not given. Parse updates v through the set, so v must outlive the
// returned set.
FlagSet Make(Vars& v) {
  FlagSet fs("demo");
  fs.StringVar(&v.s, "listen", ":53", "listen address");
  fs.StringVar(&v.s, "l", ":53", "listen address (shorthand)");
  fs.IntVar(&v.n, "size", 7, "a size");
  fs.BoolVar(&v.b, "ipv6", false, "a switch");
  fs.MultiVar(&v.m, "u", "repeatable");
  fs.MultiVar(&v.m, "upstream", "repeatable");
  return fs;
}

// "-u -l 127.0.0.1:5353" forgot the upstream: -l would be taken for it, and the listen address
// would silently stay :53. A separate value that is one of the set's flags is refused; any other
// value that starts with a dash is taken, with a warning.
TEST(Flags, ValuesThatLookLikeFlags) {
  // first_line is compared with the output up to its first newline, or with the whole output when
  // there is none, so an empty first_line requires output that is empty or starts with a newline.
  // -h counts as one of the set's flags though Make never registers it, and --size=3 counts even
  // with its value attached.
  const struct {
    std::vector<std::string> args;
    Status status;
    std::string first_line;
  } cases[] = {
      {{"-u", "-l", "127.0.0.1:5353"},
       Status::kError,
       "flag needs an argument: -u (the next argument, -l, is a flag; write -u=-l if it is meant as the value)"},
      {{"--listen", "--ipv6"},
       Status::kError,
       "flag needs an argument: -listen (the next argument, --ipv6, is a flag; write -listen=--ipv6 if it is "
       "meant as the value)"},
      {{"--listen", "--size=3"},
       Status::kError,
       "flag needs an argument: -listen (the next argument, --size=3, is a flag; write -listen=--size=3 if it is "
       "meant as the value)"},
      {{"-l", "-h"},
       Status::kError,
       "flag needs an argument: -l (the next argument, -h, is a flag; write -l=-h if it is meant as the value)"},
      {{"--listen", "-x"}, Status::kOk, "Warning: the value of -listen starts with \"-\": \"-x\""},
      {{"--size", "-12"}, Status::kOk, ""},  // a number
  };
  for (const auto& c : cases) {
    Vars v;
    FlagSet fs = Make(v);
    std::ostringstream err;
    const auto outcome = fs.Parse(c.args, err);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.status, c.status) << label;
    EXPECT_EQ(err.str().substr(0, err.str().find('\n')), c.first_line) << label;
  }
}

// A flag takes one or two dashes and its value after "=" or as the next argument. Integers accept
// 0x hex and leading-0 octal (0x1f is 31, 010 is 8). A boolean never takes the next argument, so
// "-ipv6=T" followed by "x" leaves x in rest.
TEST(Flags, ParsesTheSyntaxForms) {
  const struct {
    std::vector<std::string> args;
    std::string s;
    int64_t n;
    bool b;
    std::string m;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, ":53", 7, false, "", {}},
      {{"-listen", ":5353"}, ":5353", 7, false, "", {}},
      {{"--listen=:5353"}, ":5353", 7, false, "", {}},
      {{"-l=x", "--l", "y"}, "y", 7, false, "", {}},  // two names, one variable, last wins
      {{"--size", "-12"}, ":53", -12, false, "", {}},
      {{"-size=0x1f"}, ":53", 31, false, "", {}},
      {{"-size=010"}, ":53", 8, false, "", {}},
      {{"--ipv6"}, ":53", 7, true, "", {}},
      {{"--ipv6", "--ipv6=false"}, ":53", 7, false, "", {}},
      {{"-ipv6=T", "x"}, ":53", 7, true, "", {"x"}},
      {{"-u", "a", "--upstream", "b", "-u=c"}, ":53", 7, false, "a,b,c", {}},
      {{"--listen=-x"}, "-x", 7, false, "", {}},  // a value may start with a dash, after "="
      {{"--ipv6", "stop", "--size", "3"}, ":53", 7, true, "", {"stop", "--size", "3"}},
      {{"-", "--ipv6"}, ":53", 7, false, "", {"-", "--ipv6"}},
      {{"--", "--ipv6"}, ":53", 7, false, "", {"--ipv6"}},
  };
  for (const auto& c : cases) {
    Vars v;
    FlagSet fs = Make(v);
    std::ostringstream err;
    const auto outcome = fs.Parse(c.args, err);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(outcome.status, Status::kOk) << label << err.str();
    EXPECT_EQ(err.str(), "") << label;
    EXPECT_EQ(v.s, c.s) << label;
    EXPECT_EQ(v.n, c.n) << label;
    EXPECT_EQ(v.b, c.b) << label;
    EXPECT_EQ(v.m.String(), c.m) << label;
    // Parsing stops at the first argument that is not a flag, including a lone "-", and that
    // argument and all after it go to rest. "--" also stops parsing but is itself dropped.
    // MultiFlag::String joins the values with commas.
    EXPECT_EQ(outcome.rest, c.rest) << label;
  }
}

// Every error must write its message and a newline first, then the usage listing. A value past the
// int64 range, a boolean word such as yes, three dashes and an empty name are all errors.
TEST(Flags, ErrorsPrintTheMessageAndTheListing) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"--ipv6", "--size"}, "flag needs an argument: -size"},
      {{"--size", "12x"}, "invalid value \"12x\" for flag -size: parse error"},
      {{"--size=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -size: parse error"},
      {{"--ipv6=yes"}, "invalid boolean value \"yes\" for -ipv6: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Vars v;
    FlagSet fs = Make(v);
    std::ostringstream err;
    const auto outcome = fs.Parse(c.args, err);
    EXPECT_EQ(outcome.status, Status::kError) << c.message;
    EXPECT_EQ(FlagSet::ExitStatus(outcome.status), 2);
    EXPECT_EQ(err.str().substr(0, c.message.size() + 1), c.message + "\n");
    EXPECT_NE(err.str().find("Usage of demo:\n"), std::string::npos);
  }
}

TEST(Flags, HelpListing) {
  // Each help spelling, placed after --ipv6 and before the undefined --nope, must yield kHelp and
  // print only the listing, so parsing stops at the help flag.
  for (const std::string h : {"-h", "--h", "-help", "--help"}) {
    Vars v;
    FlagSet fs = Make(v);
    std::ostringstream err;
    const auto outcome = fs.Parse({"--ipv6", h, "--nope"}, err);
    EXPECT_EQ(outcome.status, Status::kHelp) << h;
    EXPECT_EQ(FlagSet::ExitStatus(outcome.status), 0);
    // Each entry is two spaces, the name and a type word (string, int, or value for a MultiFlag;
    // none for a boolean), then four spaces, a tab and the usage text. Here only the string and
    // int flags get a default note.
    EXPECT_EQ(err.str(),
              "Usage of demo:\n"
              "  -listen string\n    \tlisten address (default \":53\")\n"
              "  -l string\n    \tlisten address (shorthand) (default \":53\")\n"
              "  -size int\n    \ta size (default 7)\n"
              "  -ipv6\n    \ta switch\n"
              "  -u value\n    \trepeatable\n"
              "  -upstream value\n    \trepeatable\n");
  }
}

TEST(StartFlags, DefaultsAndValues) {
  std::ostringstream err;
  // The second argument is the default for policy_file. With no arguments every option keeps its
  // default, and upstream starts empty.
  auto d = ParseStartFlags({}, "/p.json", err);
  ASSERT_EQ(d.status, Status::kOk);
  const StartOptions& o = d.options;
  EXPECT_EQ(o.config, "");
  EXPECT_EQ(o.listen, ":53");
  EXPECT_TRUE(o.upstream.values.empty());
  EXPECT_FALSE(o.ipv6);
  EXPECT_EQ(o.mode, "fake-ip");
  EXPECT_EQ(o.fakeip_range, "198.18.0.1/16");
  EXPECT_EQ(o.fakeip_ttl, 1);
  EXPECT_EQ(o.cache_size, 1024);
  EXPECT_EQ(o.cache_algorithm, "lru");
  EXPECT_EQ(o.proxy, "");
  EXPECT_EQ(o.control_port, 5380);
  EXPECT_EQ(o.policy_file, "/p.json");
  EXPECT_FALSE(o.daemon);
  EXPECT_EQ(o.log_file, "");
  EXPECT_FALSE(o.clear_policies);

  // Every start flag is given once, and -u and --upstream append to one list in argument order.
  auto r = ParseStartFlags({"-c",
                            "cfg.yaml",
                            "-l",
                            ":5353",
                            "-u",
                            "8.8.8.8",
                            "--upstream",
                            "tls://1.1.1.1",
                            "--ipv6",
                            "--mode=normal",
                            "--fakeip-range",
                            "10.0.0.1/8",
                            "--fakeip-ttl",
                            "5",
                            "--cache-size",
                            "10",
                            "--cache-algorithm",
                            "arc",
                            "--proxy",
                            "p",
                            "--control-port",
                            "6000",
                            "--policy-file",
                            "x.json",
                            "--daemon",
                            "--log-file",
                            "dns.log",
                            "--clear-policies"},
                           "/p.json", err);
  ASSERT_EQ(r.status, Status::kOk) << err.str();
  const StartOptions& s = r.options;
  EXPECT_EQ(s.config, "cfg.yaml");
  EXPECT_EQ(s.listen, ":5353");
  EXPECT_EQ(s.upstream.values, (std::vector<std::string>{"8.8.8.8", "tls://1.1.1.1"}));
  EXPECT_TRUE(s.ipv6);
  EXPECT_EQ(s.mode, "normal");
  EXPECT_EQ(s.fakeip_range, "10.0.0.1/8");
  EXPECT_EQ(s.fakeip_ttl, 5);
  EXPECT_EQ(s.cache_size, 10);
  EXPECT_EQ(s.cache_algorithm, "arc");
  EXPECT_EQ(s.proxy, "p");
  EXPECT_EQ(s.control_port, 6000);
  EXPECT_EQ(s.policy_file, "x.json");
  EXPECT_TRUE(s.daemon && s.clear_policies);
  EXPECT_EQ(s.log_file, "dns.log");
}

TEST(StartFlags, ListingNamesEveryFlagInOrder) {
  std::ostringstream err;
  ASSERT_EQ(ParseStartFlags({"-h"}, "/p.json", err).status, Status::kHelp);
  const std::string listing = err.str();
  size_t pos = 0;
  for (const char* name : {"-c string", "-config string", "-listen string", "-l string", "-upstream value",
                           "-u value", "-ipv6\n", "-mode string", "-fakeip-range string", "-fakeip-ttl int",
                           "-cache-size int", "-cache-algorithm string", "-proxy string", "-control-port int",
                           "-policy-file string", "-daemon\n", "-log-file string", "-clear-policies\n"}) {
    // Each name is searched from where the previous one was found, so the listing must keep this
    // order. The booleans are matched with their newline, which shows they carry no type word.
    const size_t at = listing.find(std::string("  ") + name, pos);
    ASSERT_NE(at, std::string::npos) << name;
    pos = at;
  }
  // The policy-file default shown is the path passed to ParseStartFlags.
  EXPECT_NE(listing.find("policy file path (default \"/p.json\")"), std::string::npos);
  EXPECT_NE(listing.find("log file path (empty = stdout only)\n"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::config
