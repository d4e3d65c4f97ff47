// Relay host names through the node's own name servers, in fresh network, mount and PID namespaces
// (name_servers_test.sh does the work there): with PELLORA_DNS_SERVERS naming a dnsmasq on
// loopback the dial reaches the desk; with the system's configuration, whose one server answers
// nothing, it reports network_unavailable. Needs root, unshare, dnsmasq and openssl.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

bool can_run(std::string* why) {
  if (::geteuid() != 0) return *why = "network namespaces need root", false;
  if (std::system("unshare -n -m -p -f --mount-proc true >/dev/null 2>&1") != 0) {
    return *why = "unshare -n -m -p does not work here", false;
  }
  if (std::system("command -v dnsmasq >/dev/null 2>&1 || test -x /usr/sbin/dnsmasq") != 0) {
    return *why = "dnsmasq is not installed", false;
  }
  if (std::system("openssl version >/dev/null 2>&1") != 0) return *why = "openssl is not installed", false;
  return true;
}

TEST(NameServers, GivenServersResolveTheRelayAndTheBrokenSystemResolverDoesNot) {
  std::string why;
  if (!can_run(&why)) GTEST_SKIP() << why;
  char tmpl[] = "/tmp/lumbrel-dns-XXXXXX";
  std::filesystem::path work = ::mkdtemp(tmpl);
  std::string cmd = std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin unshare -n -m -p -f --mount-proc bash ") +
                    NAME_SERVERS_SCRIPT + " " + LUMBREL_EXE + " " + OVL_RELAY + " " + work.string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::filesystem::remove_all(work);
}

}  // namespace
