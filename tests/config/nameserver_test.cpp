#include "config/nameserver.h"

#include <gtest/gtest.h>

#include "common/url.h"

namespace ombrix::config {
namespace {

using Params = std::map<std::string, std::string>;

struct Want {
  Want(std::string n, std::string a, Params p = {})
      : net(std::move(n)), addr(std::move(a)), params(std::move(p)) {}
  std::string net, addr;
  Params params;
};

void ExpectServers(const std::vector<std::string>& in, const std::vector<Want>& want) {
  const std::string label = ::testing::PrintToString(in);
  auto got = ParseNameServer(in);
  ASSERT_TRUE(got.ok()) << label << ": " << got.error().Text();
  ASSERT_EQ(got->size(), want.size()) << label;
  for (size_t i = 0; i < want.size(); ++i) {
    const dns::NameServer& ns = (*got)[i];
    EXPECT_EQ(ns.net, want[i].net) << label;
    EXPECT_EQ(ns.addr, want[i].addr) << label;
    EXPECT_EQ(ns.params, want[i].params) << label;
    EXPECT_FALSE(ns.prefer_h3);
  }
}

TEST(NameServer, Accepted) {
  const struct {
    std::vector<std::string> in;
    std::vector<Want> want;
  } cases[] = {
      {{}, {}},
      {{"8.8.8.8", "udp://8.8.8.8", "udp://8.8.8.8:53"}, {{"", "8.8.8.8:53"}}},
      {{"8.8.8.8", "tcp://8.8.8.8"}, {{"", "8.8.8.8:53"}, {"tcp", "8.8.8.8:53"}}},
      {{"dns.example"}, {{"", "dns.example:53"}}},
      {{"TLS://1.1.1.1", "quic://dns.example"}, {{"tls", "1.1.1.1:853"}, {"quic", "dns.example:853"}}},
      {{"HTTPS://Dns.Example/q"}, {{"https", "https://Dns.Example:443/q"}}},
      {{"https://dns.example/dns-query#h3=true"},
       {{"https", "https://dns.example:443/dns-query", {{"h3", "true"}}}}},
      {{"https://dns.example/dns-query?x=1"}, {{"https", "https://dns.example:443/dns-query"}}},
      {{"http://10.0.0.1/dns-query"}, {{"https", "http://10.0.0.1:80/dns-query"}}},
      {{"https://user:p%40ss@dns.example:8443/a%20b"},
       {{"https", "https://user:p%40ss@dns.example:8443/a%20b"}}},
      {{"https://[2001:db8::1]/dns-query"}, {{"https", "https://[2001:db8::1]:443/dns-query"}}},
      {{"https://dns.example/a%2Fb/dns-query"}, {{"https", "https://dns.example:443/a%2Fb/dns-query"}}},
      {{"udp://[::1]", "udp://[::1]:5353", "tcp://[2001:db8::1]"},
       {{"", "[::1]:53"}, {"", "[::1]:5353"}, {"tcp", "[2001:db8::1]:53"}}},
      {{"tls://1.1.1.1#a=1&b&c=x=y"}, {{"tls", "1.1.1.1:853", {{"a", "1"}, {"c", "x=y"}}}}},
      {{"tls://1.1.1.1#skip-cert-verify=true&disable-reuse=true&skip-cert-verify="},
       {{"tls", "1.1.1.1:853", {{"skip-cert-verify", ""}, {"disable-reuse", "true"}}}}},
      {{"udp://1.1.1.1#ecs=1.2.3.0%2F24"}, {{"", "1.1.1.1:53", {{"ecs", "1.2.3.0/24"}}}}},
      {{"rcode://success", "rcode://refused"}, {{"rcode", "success"}, {"rcode", "refused"}}},
      // Parameters are not compared: the first of two equal servers stays.
      {{"tls://1.1.1.1#a=1", "tls://1.1.1.1:853#a=2"}, {{"tls", "1.1.1.1:853", {{"a", "1"}}}}},
  };
  for (const auto& c : cases) ExpectServers(c.in, c.want);
}

TEST(NameServer, Rejected) {
  const struct {
    std::vector<std::string> in;
    std::string error;
  } cases[] = {
      {{"8.8.8.8:53"},
       "nameserver[0] format error: parse \"8.8.8.8:53\": first path segment in URL cannot contain colon"},
      {{"ftp://x"}, "nameserver[0] unsupported scheme: ftp"},
      {{"FTP://x"}, "nameserver[0] unsupported scheme: ftp"},
      {{"dhcp://eth0"}, "nameserver[0] unsupported scheme: dhcp"},
      {{"system://"}, "nameserver[0] unsupported scheme: system"},
      {{"dns.example:53"}, "nameserver[0] unsupported scheme: dns.example"},
      {{"tls://"}, "nameserver[0] format error: empty host"},
      {{"udp:8.8.8.8"}, "nameserver[0] format error: empty host"},
      {{""}, "nameserver[0] format error: empty host"},
      {{"https:///dns-query"}, "nameserver[0] format error: empty host"},
      {{"::1"}, "nameserver[0] format error: parse \"::1\": missing protocol scheme"},
      {{"udp://1.1.1.1:abc"},
       "nameserver[0] format error: parse \"udp://1.1.1.1:abc\": invalid port \":abc\" after host"},
      {{"udp://[::1"}, "nameserver[0] format error: parse \"udp://[::1\": missing ']' in host"},
      {{"udp://a b"},
       "nameserver[0] format error: parse \"udp://a b\": invalid character \" \" in host name"},
      {{"tls://1.1.1.1#%zz"},
       "nameserver[0] format error: parse \"tls://1.1.1.1#%zz\": invalid URL escape \"%zz\""},
      {{"udp://1.1.1.1\n"},
       "nameserver[0] format error: parse \"udp://1.1.1.1\\n\": net/url: invalid control "
       "character in URL"},
      {{"https://a b@x/"}, "nameserver[0] format error: parse \"https://a b@x/\": net/url: invalid userinfo"},
      // A text that fails to parse is quoted with its password hidden, and the reason never quotes
      // a piece of it.
      {{"https://user:s3cret@dns.example:x/q"},
       "nameserver[0] format error: parse \"https://user:xxxxx@dns.example:x/q\": invalid port \":x\" after "
       "host"},
      {{"https://user:s3cr%zzt@dns.example/q"},
       "nameserver[0] format error: parse \"https://user:xxxxx@dns.example/q\": net/url: invalid userinfo"},
      {{"ftp://user:s3cret@dns.example/q"}, "nameserver[0] unsupported scheme: ftp"},
      {{"1.1.1.1", "tls://x", "ftp://y"}, "nameserver[2] unsupported scheme: ftp"},
      {{"1.1.1.1", "1.1.1.1", "tls://"}, "nameserver[2] format error: empty host"},
      // A host or port that no server can have fails here, not at the first query.
      {{"not a server"}, "nameserver[0] format error: invalid host \"not a server\""},
      {{"--policy-file"}, "nameserver[0] format error: invalid host \"--policy-file\""},
      {{"udp://1.1.1.1:70000"}, "nameserver[0] format error: invalid port \"70000\""},
      {{"tls://1.1.1.1:0"}, "nameserver[0] format error: invalid port \"0\""},
  };
  for (const auto& c : cases) {
    auto got = ParseNameServer(c.in);
    ASSERT_FALSE(got.ok()) << ::testing::PrintToString(c.in);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// What the writer most likely meant, on a line after the error.
TEST(NameServer, NotesOnWhatWouldBeRight) {
  const struct {
    std::string in;
    std::string note;
  } cases[] = {
      {"127.0.0.1:15301", "did you mean udp://127.0.0.1:15301?"},
      {"dns.example:53", "did you mean udp://dns.example:53?"},
      {"localhost:5353", "did you mean udp://localhost:5353?"},
      {"::1", "did you mean udp://[::1]?"},
      {"ftp://x", "supported schemes: udp, tcp, tls, https, http, quic and rcode"},
      {"udp://1.1.1.1:70000", "a port is a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto got = ParseNameServer({c.in});
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Notes(), std::vector<std::string>{c.note}) << c.in;
  }
}

// Switches are on only for "true"; anything else but "false" is said, as is a parameter that
// nothing reads. The text is used all the same.
TEST(NameServer, Warnings) {
  const struct {
    std::string in;
    std::vector<std::string> warnings;
  } cases[] = {
      {"https://127.0.0.1/dns-query#h3=true", {}},
      {"tls://127.0.0.1#skip-cert-verify=false&name-cert-verify=dns.example", {}},
      {"udp://127.0.0.1#disable-qtype-65=true&ecs=192.0.2.0/24&ecs-override=true", {}},
      {"https://127.0.0.1/dns-query#h3=yes",
       {"nameserver \"https://127.0.0.1/dns-query#h3=yes\": h3=yes leaves h3 off: only \"true\" turns it "
        "on"}},
      {"tls://127.0.0.1#skip-cert-verify=1&disable-reuse=TRUE",
       {"nameserver \"tls://127.0.0.1#skip-cert-verify=1&disable-reuse=TRUE\": disable-reuse=TRUE leaves "
        "disable-reuse off: only \"true\" turns it on",
        "nameserver \"tls://127.0.0.1#skip-cert-verify=1&disable-reuse=TRUE\": skip-cert-verify=1 leaves "
        "skip-cert-verify off: only \"true\" turns it on"}},
      {"tls://127.0.0.1#skip-cert-verfy=true",
       {"nameserver \"tls://127.0.0.1#skip-cert-verfy=true\": unknown parameter \"skip-cert-verfy\" (did you "
        "mean \"skip-cert-verify\"?)"}},
      {"udp://127.0.0.1#colour=blue",
       {"nameserver \"udp://127.0.0.1#colour=blue\": unknown parameter \"colour\""}},
      {"ftp://x#h3=yes", {}},  // its error says enough
  };
  for (const auto& c : cases) EXPECT_EQ(NameServerWarnings(c.in), c.warnings) << c.in;
}

TEST(NameServer, HostWithDefaultPort) {
  const struct {
    std::string host, port, want;
  } cases[] = {
      {"dns.example", "853", "dns.example:853"},   {"1.1.1.1:5353", "53", "1.1.1.1:5353"},
      {"[2001:db8::1]", "53", "[2001:db8::1]:53"}, {"[2001:db8::1]:99", "53", "[2001:db8::1]:99"},
      {"2001:db8::1", "53", "[2001:db8::1]:53"},   {"dns.example:", "53", "dns.example:"},
  };
  for (const auto& c : cases) EXPECT_EQ(*HostWithDefaultPort(c.host, c.port), c.want) << c.host;
  auto empty = HostWithDefaultPort("", "53");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "empty host");
}

TEST(NameServer, Policy) {
  auto ok = ParseNameServerPolicy(std::vector<std::pair<std::string, std::string>>{
      {"Example.com", "tls://1.1.1.1"}, {"+.lan", "192.168.1.1"}});
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].domain, "Example.com");  // kept as written
  ASSERT_EQ((*ok)[0].name_servers.size(), 1u);
  EXPECT_EQ((*ok)[0].name_servers[0].addr, "1.1.1.1:853");
  EXPECT_EQ((*ok)[1].name_servers[0].addr, "192.168.1.1:53");

  auto bad =
      ParseNameServerPolicy(std::map<std::string, std::string>{{"a.com", "1.1.1.1"}, {"b.com", "ftp://x"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "nameserver-policy[b.com]: nameserver[0] unsupported scheme: ftp");
}

// Every URL a user gave is printed and returned with its password as "xxxxx" and the rest as
// written, including texts that are no valid URL.
TEST(Url, RedactUrl) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:s3cret@dns.example/dns-query", "https://user:xxxxx@dns.example/dns-query"},
      {"HTTPS://User:s3cret@Dns.Example:8443/a%2Fb?x=1#h3=true",
       "HTTPS://User:xxxxx@Dns.Example:8443/a%2Fb?x=1#h3=true"},
      {"https://user:@dns.example/q", "https://user:xxxxx@dns.example/q"},
      {"https://user:p@ss:w@rd@dns.example/q", "https://user:xxxxx@dns.example/q"},  // the last "@" ends it
      {"https://user:s3cret@dns.example:bad/q", "https://user:xxxxx@dns.example:bad/q"},  // fails to parse
      {"htps://user:s3cret@dns.example", "htps://user:xxxxx@dns.example"},                // misspelt scheme
      {"1https://user:s3cret@x", "1https://user:xxxxx@x"},  // no valid scheme at all
      {"//user:s3cret@dns.example/q", "//user:xxxxx@dns.example/q"},
      {"https://user:s3cret@", "https://user:xxxxx@"},
      {"https://token@dns.example/q", "https://token@dns.example/q"},  // no password
      {"https://dns.example/q?u=a:b@c", "https://dns.example/q?u=a:b@c"},
      {"https://dns.example/a:b@c", "https://dns.example/a:b@c"},
      {"https://dns.example#a:b@c", "https://dns.example#a:b@c"},
      {"udp:a//b:c@d", "udp:a//b:c@d"},  // no authority: the "//" is in the opaque part
      {"x/y://b:c@d", "x/y://b:c@d"},
      {"tls://1.1.1.1:853", "tls://1.1.1.1:853"},
      {"8.8.8.8", "8.8.8.8"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.in), c.out) << c.in;

  // The parsed form hides it too, however the password was escaped.
  auto u = ParseUrl("https://us%3Aer:p%40ss@dns.example/q");
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->Redacted(), "https://us%3Aer:xxxxx@dns.example/q");
  EXPECT_EQ(ParseUrl("https://user@dns.example/q")->Redacted(), "https://user@dns.example/q");
}

TEST(Url, Parts) {
  auto u = ParseUrl("HTTPS://us%65r:pw@[fe80::1%25eth0]:8443/a%2Fb?q=1&r#fr%41g");
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_user && u->has_password);
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "[fe80::1%eth0]:8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->raw_path, "/a%2Fb");
  EXPECT_EQ(u->raw_query, "q=1&r");
  EXPECT_EQ(u->fragment, "frAg");
  EXPECT_EQ(u->String(), "https://user:pw@[fe80::1%25eth0]:8443/a%2Fb?q=1&r#frAg");

  auto opaque = ParseUrl("udp:8.8.8.8");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->opaque, "8.8.8.8");
  EXPECT_EQ(opaque->host, "");

  auto path = ParseUrl("dns.example/x");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path->scheme, "");
  EXPECT_EQ(path->path, "dns.example/x");

  auto slashes = ParseUrl("//1.1.1.1/p");  // an authority without a scheme
  ASSERT_TRUE(slashes.ok());
  EXPECT_EQ(slashes->host, "1.1.1.1");
  EXPECT_EQ(slashes->path, "/p");
}

// The writer keeps the escaped form of a path: an escaped "/" names another resource, and a path
// written without what stands before it must not read back as a host or a scheme.
TEST(Url, WriterKeepsTheEscapedPath) {
  struct Case {
    const char* in;
    const char* path;
    const char* out;
  } cases[] = {
      {"https://dns.example/a%2Fb/dns-query", "/a/b/dns-query", "https://dns.example/a%2Fb/dns-query"},
      {"https://dns.example/a%2fb", "/a/b", "https://dns.example/a%2fb"},
      {"https://dns.example/a%20b", "/a b", "https://dns.example/a%20b"},
      {"https://dns.example/a b", "/a b", "https://dns.example/a%20b"},  // not a valid escaping: ours
      {"https://dns.example/%41", "/A", "https://dns.example/%41"},
      {"/%2F4@t", "//4@t", "/%2F4@t"},
      {"a%3Ab", "a:b", "a%3Ab"},
      {"8%3A%3Ab`", "8::b`", "8%3A%3Ab%60"},  // found by fuzzing
      {"///+%82", "///+\x82", "///+%82"},     // found by fuzzing
      {"https://dns.example/dns-query", "/dns-query", "https://dns.example/dns-query"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->String(), c.out) << c.in;
    auto again = ParseUrl(u->String());
    ASSERT_TRUE(again.ok()) << c.in;
    EXPECT_EQ(again->host, u->host) << c.in;
    EXPECT_EQ(again->path, u->path) << c.in;
  }
  // Paths made in code, with no escaped form given.
  Url made;
  made.path = "//x";
  EXPECT_EQ(made.String(), "/%2Fx");
  made.path = "a:b/c";
  EXPECT_EQ(made.String(), "a%3Ab/c");
  made.scheme = "https";
  made.host = "dns.example";
  made.path = "/a/b";
  EXPECT_EQ(made.String(), "https://dns.example/a/b");
}

}  // namespace
}  // namespace ombrix::config
