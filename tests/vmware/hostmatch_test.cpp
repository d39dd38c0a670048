// Finding the host system of a managed-host record: by address (port removed, canonical form),
// by name (short or fully qualified, any letter case), the single host of a server, or none;
// and what a warning says the server offered.
#include "vmware/hostmatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/network.h"
#include "vmware/fixtures.h"

namespace vmwp::vmware {
namespace {

using ::testing::HasSubstr;
using testing::ObjectXML;
using testing::Objects;
using testing::Prop;
using testing::Vnic;

// A host system with a "name", a summary.config.name and VMkernel NICs.
std::string Host(const std::string& ref, const std::string& name, const std::string& summaryName,
                 const std::string& network) {
  // An empty `name` leaves the property out instead of sending an empty one, which makes the
  // summary's name the only one to match or describe.
  std::vector<Prop> props;
  if (!name.empty()) props.push_back({"name", "xsd:string", name});
  props.push_back({"summary", "HostListSummary", "<config><name>" + summaryName + "</name></config>"});
  // Without a network the whole "config" property is missing, as for a host whose settings weren't
  // read.
  if (!network.empty()) props.push_back({"config", "HostConfigInfo", "<network>" + network + "</network>"});
  return ObjectXML("HostSystem", ref, props);
}

// Addresses are tried before names, and the single-host rule applies only when neither matches.
TEST(HostMatch, ByAddressOrNameOrTheOnlyHost) {
  // The vector has to outlive each match, because a match points at an element in it.
  const auto three = Objects({
      Host("host-1", "esx1.example.com", "esx1.example.com", Vnic("Management Network", "aa:01", "10.0.0.5")),
      Host("host-2", "ESX2", "ESX2",
           Vnic("Management Network", "aa:02", "10.0.0.6", {"FE80::0:0:0:6"}) + Vnic("vMotion", "aa:03", "10.0.1.6")),
      Host("host-3", "10.0.0.9", "10.0.0.9", ""),  // added to its vCenter by address, no network read
  });
  struct Case {
    const char* address;
    const char* want;  // reference; "" none
    MatchKind how;
  } cases[] = {
      {"10.0.0.5", "host-1", MatchKind::kAddress},
      {"10.0.0.5:443", "host-1", MatchKind::kAddress},
      {"10.0.1.6", "host-2", MatchKind::kAddress},
      {"[fe80::6]:443", "host-2", MatchKind::kAddress},
      {"fe80:0:0::6", "host-2", MatchKind::kAddress},
      {"::ffff:10.0.0.6", "host-2", MatchKind::kAddress},
      {"esx1.example.com", "host-1", MatchKind::kName},
      {"ESX1.Example.COM:443", "host-1", MatchKind::kName},
      {"esx1", "host-1", MatchKind::kName},
      {"esx1.example.com.", "host-1", MatchKind::kName},
      {"esx2.corp.local", "host-2", MatchKind::kName},
      {"esx2:8443", "host-2", MatchKind::kName},
      {"10.0.0.9", "host-3", MatchKind::kName},
      {"esx1.other.com", "", MatchKind::kNone},
      {"esx", "", MatchKind::kNone},
      {"10.0.0.7", "", MatchKind::kNone},
      {"10", "", MatchKind::kNone},
      {"", "", MatchKind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    HostMatch m = MatchHostSystem(three, c.address);
    EXPECT_EQ(m.How, c.how) << MatchKindText(m.How);
    // No match is turned into an empty text, so a null pointer can be compared with the "" of the
    // table.
    EXPECT_EQ(m.System != nullptr ? m.System->Obj().Value : "", c.want);
  }

  // A server with one host system gives it to every record; a match is still reported as one.
  const auto one = Objects({Host("ha-host", "", "localhost.localdomain", Vnic("Management Network", "aa:01", "127.0.0.1"))});
  // "localhost" is the short form of the summary's "localhost.localdomain"; the object has no
  // "name" of its own.
  EXPECT_EQ(MatchHostSystem(one, "localhost:8989").How, MatchKind::kName);
  EXPECT_EQ(MatchHostSystem(one, "127.0.0.1:8989").How, MatchKind::kAddress);
  // Neither name nor address fits here, so only the number of hosts decides.
  EXPECT_EQ(MatchHostSystem(one, "vm.example.com:8989").How, MatchKind::kSingleHost);
  // Compares pointers: the match refers to the caller's element and not to a copy.
  EXPECT_EQ(MatchHostSystem(one, "vm.example.com:8989").System, &one.front());
  // With no host systems the single-host rule has nothing to give, and the match converts to
  // false.
  EXPECT_FALSE(MatchHostSystem({}, "10.0.0.5"));
}

TEST(HostMatch, AnAddressMatchComesFirstAndAsTheServerWritesIt) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    const char* address;
    const char* want;  // "" none
  } cases[] = {
      {"an address match wins over an earlier name match (host 1 is named by host 2's address)",
       {Host("host-1", "10.0.0.6", "10.0.0.6", Vnic("Management Network", "aa:01", "10.0.0.5")),
        Host("host-2", "esx2", "esx2", Vnic("Management Network", "aa:02", "10.0.0.6"))},
       "10.0.0.6", "host-2"},
      {"addresses that differ in their port only: the one written out, not the first on 127.0.0.1",
       {Host("host-1", "a", "a", Vnic("Management Network", "aa:01", "127.0.0.1:1001")),
        Host("host-2", "b", "b", Vnic("Management Network", "aa:02", "127.0.0.1:1002"))},
       "127.0.0.1:1002", "host-2"},
      {"no address of theirs is 127.0.0.1 itself",
       {Host("host-1", "a", "a", Vnic("Management Network", "aa:01", "127.0.0.1:1001")),
        Host("host-2", "b", "b", Vnic("Management Network", "aa:02", "127.0.0.1:1002"))},
       "127.0.0.1:1003", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto two = Objects(c.hosts);
    HostMatch m = MatchHostSystem(two, c.address);
    EXPECT_EQ(m.System != nullptr ? m.System->Obj().Value : "", c.want);
    // An empty `want` starts with the terminating zero and so expects kNone; every match in this
    // table is by address, including the one where a name would fit too.
    EXPECT_EQ(m.How, *c.want ? MatchKind::kAddress : MatchKind::kNone);
  }
}

TEST(HostMatch, AddressHostDropsThePort) {
  // A bare IPv6 address is kept whole: its last group must not be taken for a port. Only brackets
  // make a port after IPv6 recognisable.
  const std::pair<const char*, const char*> cases[] = {
      {"esx1", "esx1"},           {"esx1:443", "esx1"},       {"10.0.0.5:8989", "10.0.0.5"},
      {"[fe80::1]:443", "fe80::1"}, {"[fe80::1]", "fe80::1"}, {"fe80::1", "fe80::1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AddressHost(in), want) << in;
}

TEST(HostMatch, CanonicalAddresses) {
  // Of two equally long runs of zeros the first is shortened, so 2001:db8:0:0:1:0:0:1 becomes
  // 2001:db8::1:0:0:1. Text that isn't a plain address, such as one with a zone suffix or an octet
  // of 300, gives an empty result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.5", "10.0.0.5"},
      {"FE80:0000:0:0:0:0:0:1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:192.168.1.1", "192.168.1.1"},
      {"fe80::1%eth0", ""},
      {"300.1.1.1", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(util::CanonicalIP(in), want) << in;
}

TEST(HostMatch, WhatTheServerOfferedIsNamedShortly) {
  EXPECT_EQ(DescribeHostSystems({}), "no host systems");
  const auto two = Objects({Host("host-1", "DC0_H0", "DC0_H0", Vnic("Management Network", "aa:01", "127.0.0.1")),
                            Host("host-2", "", "DC0_H1", "")});
  // The second host is named from its summary and keeps its brackets although it has no address.
  EXPECT_EQ(DescribeHostSystems(two), "DC0_H0 [127.0.0.1], DC0_H1 []");

  // Fifty hosts with long names and many addresses: the first few, each cut, and a count.
  std::vector<std::string> many;
  // Far above the 64 characters kept of a name, so the cut is certain to happen.
  const std::string longName(300, 'x');
  std::string nics;
  // Six addresses per host: four are listed and the other two are counted.
  for (int k = 0; k < 6; ++k) nics += Vnic("Management Network", "aa:0" + std::to_string(k), "10.0.0." + std::to_string(k));
  for (int i = 0; i < 50; ++i) many.push_back(Host("host-" + std::to_string(i), longName, longName, nics));
  const std::string text = DescribeHostSystems(Objects(many));
  // Eight hosts are written out of fifty. Each takes 67 characters for the cut name and 57 for its
  // addresses, 124 in all; with separators and the closing count the text has 1023 characters.
  EXPECT_LT(text.size(), 1200u) << text;
  EXPECT_THAT(text, HasSubstr(std::string(64, 'x') + "... [10.0.0.0, 10.0.0.1, 10.0.0.2, 10.0.0.3, ... and 2 more]"));
  EXPECT_THAT(text, ::testing::EndsWith(", ... and 42 more"));
}

}  // namespace
}  // namespace vmwp::vmware
