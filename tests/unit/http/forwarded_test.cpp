/*
 * Checks ForwardedTrust, parsed from the --forwarded-allow-ips text, and Forwarded::read, which
 * takes a client address and a scheme from the headers that ForwardedHeaders gathers. The table
 * test follows one request: it parses the trust list, asks whether the peer is trusted, offers the
 * headers, reads them only for a trusted peer, and falls back to the peer when no client is found.
 * The other tests check that the last header of each name counts and that an empty list reads
 * nothing. They also check that parse adds to earlier blocks but changes nothing on failure, that
 * copies are independent, and that texts that are not addresses are never trusted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "http/forwarded.h"
#include "http/forwarded_trust.h"

namespace at {
namespace {

// The length comes from strlen, so these spans cannot hold an embedded NUL; the NUL check builds
// its ByteSpan directly.
ByteSpan sp(const char* s) { return ByteSpan(s, int64_t(std::strlen(s))); }

// unstated stands for an empty info.https, meaning no header gave a known scheme.
enum Scheme { unstated, http, https };

// One request as a worker sees it: the trust from the command line, the
// socket peer, the forwarding headers (null when absent). The expected client
// is what the application is told: the forwarded one when the peer is trusted
// and a client was found, else the peer itself.
struct Case {
  const char* what;
  const char* trust;        // --forwarded-allow-ips text
  bool trustValid;          // whether that text is accepted
  const char* peer;         // the socket peer's address text ("unix" for a Unix socket)
  const char* xff;          // X-Forwarded-For
  const char* xfp;          // X-Forwarded-Proto
  const char* forwarded;    // Forwarded
  bool peerTrusted;         // expected answer of trusts(peer)
  const char* client;       // expected client address
  Scheme scheme;            // expected forwarded scheme
};

const Case cases[] = {
    // Option elements.
    {"unix element", "unix", true, "unix", nullptr, nullptr, nullptr, true, "unix", unstated},
    {"UNIX any case", "UNIX", true, "unix", nullptr, nullptr, nullptr, true, "unix", unstated},
    {"star", "*", true, "198.51.100.1", nullptr, nullptr, nullptr, true, "198.51.100.1", unstated},
    {"ipv6 host", "::1", true, "::1", nullptr, nullptr, nullptr, true, "::1", unstated},
    {"zone dropped", "fe80::1%eth0/64", true, "fe80::abcd", nullptr, nullptr, nullptr, true, "fe80::abcd", unstated},
    {"spaces and empty elements", " 10.0.0.0/8 ,\t, ::1 ", true, "10.9.9.9", nullptr, nullptr, nullptr, true, "10.9.9.9", unstated},
    {"prefix 33 on ipv4", "10.0.0.0/33", false},
    {"empty prefix", "1.2.3.4/", false},
    {"host name", "host.example", false},
    {"prefix 129 on ipv6", "::1/129", false},
    {"signed prefix", "10.0.0.0/+8", false},
    {"one bad element spoils the list", "10.0.0.0/8, nope", false},

    // Which peers are trusted.
    {"peer outside the block: headers ignored", "10.0.0.0/8", true, "192.0.2.1", "203.0.113.5", "https", nullptr,
     false, "192.0.2.1", unstated},
    {"prefix bits inside a byte", "192.168.0.0/23", true, "192.168.1.255", nullptr, nullptr, nullptr, true,
     "192.168.1.255", unstated},
    {"just past the block", "192.168.0.0/23", true, "192.168.2.0", nullptr, nullptr, nullptr, false, "192.168.2.0",
     unstated},
    {"prefix 0 matches its family", "0.0.0.0/0", true, "203.0.113.9", nullptr, nullptr, nullptr, true, "203.0.113.9",
     unstated},
    {"families never cross", "::1", true, "127.0.0.1", nullptr, nullptr, nullptr, false, "127.0.0.1", unstated},
    {"unix peer needs unix", "10.0.0.0/8", true, "unix", "203.0.113.5", nullptr, nullptr, false, "unix", unstated},
    {"unix peer with star", "*", true, "unix", "203.0.113.5", nullptr, nullptr, true, "203.0.113.5", unstated},

    // IPv4-mapped addresses are matched as IPv4, for the peer and the header elements.
    {"mapped peer in ipv4 block", "10.0.0.0/8", true, "::ffff:10.1.2.3", "203.0.113.5, ::ffff:10.0.0.7", nullptr,
     nullptr, true, "203.0.113.5", unstated},
    {"mapped peer outside the block", "10.0.0.0/8", true, "::ffff:11.0.0.1", "203.0.113.5", nullptr, nullptr, false,
     "::ffff:11.0.0.1", unstated},
    {"mapped block covers ipv4 peer", "::ffff:10.0.0.0/104", true, "10.1.2.3", nullptr, nullptr, nullptr, true,
     "10.1.2.3", unstated},
    {"mapped peer is not ipv6", "::/0", true, "::ffff:10.1.2.3", nullptr, nullptr, nullptr, false, "::ffff:10.1.2.3",
     unstated},

    // X-Forwarded-For: the rightmost untrusted address.
    {"proxy appended itself", "10.0.0.0/8", true, "10.1.2.3", "203.0.113.5, 10.0.0.7", nullptr, nullptr, true,
     "203.0.113.5", unstated},
    {"all trusted: leftmost", "10.0.0.0/8", true, "10.1.2.3", "10.0.0.1, 10.0.0.2", nullptr, nullptr, true, "10.0.0.1",
     unstated},
    {"spoofed left part skipped", "10.0.0.0/8", true, "10.1.2.3", "1.1.1.1, 203.0.113.5, 10.0.0.7", nullptr, nullptr,
     true, "203.0.113.5", unstated},
    {"bracketed ipv6 with port", "10.0.0.0/8", true, "10.1.2.3", "[2001:db8::1]:443", nullptr, nullptr, true,
     "2001:db8::1", unstated},
    {"ipv4 with port", "10.0.0.0/8", true, "10.1.2.3", "198.51.100.7:8080", nullptr, nullptr, true, "198.51.100.7",
     unstated},
    {"bare ipv6 taken whole", "10.0.0.0/8", true, "10.1.2.3", "2001:db8::5", nullptr, nullptr, true, "2001:db8::5",
     unstated},
    {"quoted element", "10.0.0.0/8", true, "10.1.2.3", "\"198.51.100.9:1234\"", nullptr, nullptr, true,
     "198.51.100.9", unstated},
    // Only addresses become the client: a value that is not one leaves the peer.
    {"rightmost untrusted is no address", "10.0.0.0/8", true, "10.1.2.3", "203.0.113.5, garbage, 10.0.0.7", nullptr,
     nullptr, true, "10.1.2.3", unstated},
    {"host name", "10.0.0.0/8", true, "10.1.2.3", "client.example", nullptr, nullptr, true, "10.1.2.3", unstated},
    {"unknown", "10.0.0.0/8", true, "10.1.2.3", "unknown", nullptr, nullptr, true, "10.1.2.3", unstated},
    {"host name with port", "10.0.0.0/8", true, "10.1.2.3", "client.example:80", nullptr, nullptr, true, "10.1.2.3",
     unstated},
    {"leading zero", "10.0.0.0/8", true, "10.1.2.3", "203.0.113.05", nullptr, nullptr, true, "10.1.2.3", unstated},
    {"script text", "10.0.0.0/8", true, "10.1.2.3", "<script>", nullptr, nullptr, true, "10.1.2.3", unstated},
    {"all trusted but the leftmost is no address", "*", true, "10.1.2.3", "nobody, 198.51.100.7", nullptr, nullptr,
     true, "10.1.2.3", unstated},
    {"all trusted: leftmost address", "*", true, "10.1.2.3", "198.51.100.8, 198.51.100.7", nullptr, nullptr, true,
     "198.51.100.8", unstated},
    {"bracketed ipv6 without port", "10.0.0.0/8", true, "10.1.2.3", "[2001:db8::2]", nullptr, nullptr, true,
     "2001:db8::2", unstated},
    {"no address falls back to forwarded", "10.0.0.0/8", true, "10.1.2.3", "garbage", nullptr, "for=192.0.2.60",
     true, "192.0.2.60", unstated},
    {"only empty elements", "10.0.0.0/8", true, "10.1.2.3", " , ,", nullptr, nullptr, true, "10.1.2.3", unstated},

    // X-Forwarded-Proto: the last element.
    {"last proto wins", "10.0.0.0/8", true, "10.1.2.3", nullptr, "https,http", nullptr, true, "10.1.2.3", http},
    {"proto any case, trimmed", "10.0.0.0/8", true, "10.1.2.3", nullptr, "http, \tHTTPS ", nullptr, true, "10.1.2.3",
     https},
    {"known proto ends the search", "10.0.0.0/8", true, "10.1.2.3", nullptr, "https", "for=192.0.2.60", true,
     "10.1.2.3", https},

    // Forwarded (RFC 7239), used when X-Forwarded-For gave no client.
    {"forwarded for and proto", "10.0.0.0/8", true, "10.1.2.3", nullptr, nullptr, "for=192.0.2.60;proto=https",
     true, "192.0.2.60", https},
    {"unknown proto falls through", "10.0.0.0/8", true, "10.1.2.3", nullptr, "ftp", "for=192.0.2.60;proto=http",
     true, "192.0.2.60", http},
    {"quoted ipv6 node, any-case name", "10.0.0.0/8", true, "10.1.2.3", nullptr, nullptr,
     "For=\"[2001:db8:cafe::17]:4711\"", true, "2001:db8:cafe::17", unstated},
    {"last for wins", "10.0.0.0/8", true, "10.1.2.3", nullptr, nullptr,
     "for=\"[2001:db8:cafe::17]:4711\", for=192.0.2.43", true, "192.0.2.43", unstated},
    {"malformed pieces skipped", "10.0.0.0/8", true, "10.1.2.3", nullptr, nullptr,
     "garbage; by=10.0.0.1 ; for = 198.51.100.17 ;proto=gopher", true, "198.51.100.17", unstated},
    {"separator inside quotes", "10.0.0.0/8", true, "10.1.2.3", nullptr, nullptr,
     "for=\"192.0.2.1,b\";proto=https", true, "10.1.2.3", https},
    {"obfuscated identifier keeps the peer", "10.0.0.0/8", true, "10.1.2.3", nullptr, nullptr,
     "for=_hidden.node-1;proto=https", true, "10.1.2.3", https},
    {"obfuscated port", "10.0.0.0/8", true, "10.1.2.3", nullptr, nullptr, "for=\"192.0.2.43:_p1\"", true,
     "192.0.2.43", unstated},
    {"unknown keeps the peer", "10.0.0.0/8", true, "10.1.2.3", nullptr, nullptr, "for=unknown", true, "10.1.2.3",
     unstated},
    {"last for decides even when hidden", "10.0.0.0/8", true, "10.1.2.3", nullptr, nullptr,
     "for=192.0.2.43, for=unknown", true, "10.1.2.3", unstated},
    {"host name in for", "10.0.0.0/8", true, "10.1.2.3", nullptr, nullptr, "for=client.example", true, "10.1.2.3",
     unstated},
    {"empty for", "10.0.0.0/8", true, "10.1.2.3", nullptr, nullptr, "for=;proto=http", true, "10.1.2.3", http},
    {"x-forwarded-for wins over forwarded", "10.0.0.0/8", true, "10.1.2.3", "203.0.113.5", nullptr,
     "for=192.0.2.60", true, "203.0.113.5", unstated},
};

// The rows show the reading order. X-Forwarded-For is walked from the right past trusted entries,
// and the first untrusted one is the client only if it is an address. Ports, brackets and quotes
// are stripped first, and when every entry is trusted the leftmost counts. Forwarded is used only
// when X-Forwarded-For gave no client; its last for= decides. The last X-Forwarded-Proto element
// sets the scheme when it is http or https, and otherwise Forwarded's proto can set it.
TEST(Forwarded, RequestsThroughProxies) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForwardedTrust trust;
    ASSERT_EQ(ForwardedTrust::parse(sp(c.trust), trust), c.trustValid);
    if (!c.trustValid) continue;
    // trusts answers for the socket peer alone; an untrusted peer's headers are never read.
    bool trusted = trust.trusts(sp(c.peer));
    EXPECT_EQ(trusted, c.peerTrusted);

    ForwardedHeaders headers;
    // The header names are offered in mixed case on purpose, so offer must match them without
    // regard to case.
    if (c.xff) headers.offer(sp("X-Forwarded-For"), sp(c.xff));
    if (c.xfp) headers.offer(sp("x-forwarded-proto"), sp(c.xfp));
    if (c.forwarded) headers.offer(sp("FORWARDED"), sp(c.forwarded));
    ForwardedInfo info;
    // For an untrusted peer, info stays default-built: it has no client and no scheme.
    if (trusted) info = Forwarded::read(headers, trust);
    std::string client = info.client ? std::string(info.client->view()) : std::string(c.peer);
    EXPECT_EQ(client, c.client);
    // No row yields a client port, even where the header element carries one.
    EXPECT_EQ(info.clientPort, 0);
    Scheme scheme = !info.https ? unstated : *info.https ? https : http;
    EXPECT_EQ(scheme, c.scheme);
  }
}

// Of the two X-Forwarded-For headers, only the later one, with a different case, is used;
// X-Forwarded-Host plays no part.
TEST(Forwarded, LastHeaderOfEachNameCounts) {
  ForwardedTrust trust;
  ASSERT_TRUE(ForwardedTrust::parse(sp("*"), trust));
  ForwardedHeaders headers;
  headers.offer(sp("X-Forwarded-For"), sp("198.51.100.1"));
  headers.offer(sp("X-Forwarded-Host"), sp("ignored.example"));
  headers.offer(sp("x-forwarded-for"), sp("198.51.100.2"));
  ForwardedInfo info = Forwarded::read(headers, trust);
  ASSERT_TRUE(info.client);
  EXPECT_EQ(info.client->view(), "198.51.100.2");
}

// Empty text is a valid list that trusts nothing, and read then returns neither a client nor a
// scheme, even with headers present.
TEST(Forwarded, EmptyTrustReadsNothing) {
  ForwardedTrust trust;
  ASSERT_TRUE(ForwardedTrust::parse(sp(""), trust));
  EXPECT_TRUE(trust.isEmpty());
  ForwardedHeaders headers;
  headers.offer(sp("x-forwarded-for"), sp("198.51.100.1"));
  headers.offer(sp("x-forwarded-proto"), sp("https"));
  ForwardedInfo info = Forwarded::read(headers, trust);
  EXPECT_FALSE(info.client);
  EXPECT_FALSE(info.https);
}

TEST(ForwardedTrust, AccumulatesAndFailsWithoutChange) {
  ForwardedTrust trust;
  // More blocks than the first allocation holds.
  ASSERT_TRUE(ForwardedTrust::parse(sp("10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4, 10.0.0.5"), trust));
  // A second parse adds to the first: 5 IPv4 blocks and 1 IPv6 block give a netCount of 6, while
  // unix sets its own flag and adds no block.
  ASSERT_TRUE(ForwardedTrust::parse(sp("unix, 2001:db8::/32"), trust));
  EXPECT_EQ(trust.netCount, 6);
  EXPECT_TRUE(trust.trustUnix);
  EXPECT_FALSE(ForwardedTrust::parse(sp("*, 192.0.2.0/24, 1.2.3.4/40"), trust));
  EXPECT_EQ(trust.netCount, 6);
  EXPECT_FALSE(trust.trustAll);
  EXPECT_FALSE(trust.trusts(sp("192.0.2.1")));
  EXPECT_TRUE(trust.trusts(sp("10.0.0.5")));
  EXPECT_TRUE(trust.trusts(sp("2001:db8:1::1")));

  // Copies are independent of the original and of each other.
  ForwardedTrust copy = trust;
  // destroy empties the original; the copy keeps both its blocks and its unix flag.
  trust.destroy();
  EXPECT_FALSE(trust.trusts(sp("10.0.0.5")));
  EXPECT_TRUE(copy.trusts(sp("10.0.0.5")));
  EXPECT_TRUE(copy.trusts(sp("unix")));
}

TEST(ForwardedTrust, AddressTextsThatCannotBeAddresses) {
  ForwardedTrust trust;
  // With both families fully trusted, any false answer below must come from the text not parsing
  // as an address.
  ASSERT_TRUE(ForwardedTrust::parse(sp("0.0.0.0/0, ::/0"), trust));
  const char* texts[] = {"", "10.0.0.1 ", "10.0.0.01", "unknown",
                         "1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:0:1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:0:1:2:3"};
  for (const char* t : texts) EXPECT_FALSE(trust.trusts(sp(t))) << t;
  // An embedded NUL must not shorten the address.
  EXPECT_FALSE(trust.trusts(ByteSpan("10.0.0.1\0junk", 13)));
  EXPECT_TRUE(trust.trusts(ByteSpan("10.0.0.1", 8)));
}

}  // namespace
}  // namespace at
