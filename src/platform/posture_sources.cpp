/*
 * Detects an incoming-traffic filter and an on-access scanner. IncomingTrafficFilter tries, in
 * order, nftables through a NETLINK_NETFILTER dump, legacy iptables through the IPT_SO_GET_INFO
 * socket option, then firewalld or ufw, and the first that reports something wins. The nftables
 * path dumps chains first and asks for rules only when an input filter chain exists without a
 * dropping policy; the set of such chains is shared between the two dump callbacks. Scanners are
 * found purely by the names of running processes.
 */
#include "platform/posture_sources.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <linux/netfilter_ipv4/ip_tables.h>
#pragma GCC diagnostic pop

#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

#include "platform/files.h"
#include "platform/process.h"

namespace tessaly::platform {
namespace {

// Owns a descriptor and closes it on every return path; a negative one is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Attribute {
  uint16_t type;
  std::string_view data;
};

// The attributes that follow a netlink payload header.
std::vector<Attribute> Attributes(std::string_view data) {
  std::vector<Attribute> out;
  // Walks nlattr records; a length below the header or past the remaining bytes ends the walk, so
  // a truncated buffer yields only the attributes before it.
  while (data.size() >= sizeof(nlattr)) {
    nlattr a;
    std::memcpy(&a, data.data(), sizeof a);
    if (a.nla_len < sizeof a || a.nla_len > data.size()) break;
    // NLA_TYPE_MASK drops the nested and byte-order flag bits so types compare equal to the NFTA_
    // constants.
    out.push_back({static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK), data.substr(sizeof a, a.nla_len - sizeof a)});
    // Padding to 4 bytes may reach past the final attribute; the min keeps remove_prefix within
    // the view.
    data.remove_prefix(std::min<size_t>(NLA_ALIGN(a.nla_len), data.size()));
  }
  return out;
}

std::string AttrString(std::string_view v) { return std::string(v.substr(0, v.find('\0'))); }

uint32_t AttrBe32(std::string_view v) {
  uint32_t n = 0;
  if (v.size() >= 4) std::memcpy(&n, v.data(), 4);
  return ntohl(n);
}

// Dumps one kind of nftables object; `each` gets the family and the attributes of every one.
// False when the kernel cannot be asked.
bool NftDump(uint16_t message, const std::function<void(uint8_t, const std::vector<Attribute>&)>& each) {
  Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (fd.get() < 0) return false;
  timeval timeout{2, 0};
  // A two-second receive timeout makes a silent kernel end the dump as a failure in recv instead
  // of blocking.
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr header;
    nfgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  // nfnetlink puts the subsystem in the high byte of the message type and the nftables command in
  // the low byte.
  request.header.nlmsg_type = static_cast<uint16_t>(NFNL_SUBSYS_NFTABLES << 8 | message);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  // AF_UNSPEC asks for objects of every family; callers filter by the family each message carries.
  request.body.nfgen_family = AF_UNSPEC;
  request.body.version = NFNETLINK_V0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return false;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;  // most often EPERM: no CAP_NET_ADMIN
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) continue;
      auto* gen = static_cast<const nfgenmsg*>(NLMSG_DATA(h));
      std::string_view payload(static_cast<const char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(nfgenmsg)),
                               h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg))));
      each(gen->nfgen_family, Attributes(payload));
    }
  }
}

const char* FamilyName(uint8_t family) {
  switch (family) {
    case NFPROTO_INET: return "inet";
    case NFPROTO_IPV4: return "ip";
    case NFPROTO_IPV6: return "ip6";
    default: return nullptr;
  }
}

std::optional<std::string> NftablesInputFilter() {
  using Chain = std::tuple<uint8_t, std::string, std::string>;  // family, table, chain
  std::set<Chain> inputChains;
  std::optional<std::string> found;
  bool asked = NftDump(NFT_MSG_GETCHAIN, [&](uint8_t family, const std::vector<Attribute>& attrs) {
    if (!FamilyName(family)) return;
    // A chain without a type attribute is taken as a filter chain.
    std::string table, name, type = "filter";
    std::optional<uint32_t> hook, policy;
    for (const auto& a : attrs) {
      if (a.type == NFTA_CHAIN_TABLE) table = AttrString(a.data);
      if (a.type == NFTA_CHAIN_NAME) name = AttrString(a.data);
      if (a.type == NFTA_CHAIN_TYPE) type = AttrString(a.data);
      if (a.type == NFTA_CHAIN_POLICY) policy = AttrBe32(a.data);
      if (a.type == NFTA_CHAIN_HOOK)
        for (const auto& h : Attributes(a.data))
          if (h.type == NFTA_HOOK_HOOKNUM) hook = AttrBe32(h.data);
    }
    // Only base chains on the input hook count; a regular chain has no hook attribute, so hook
    // stays empty and fails the comparison.
    if (hook != NF_INET_LOCAL_IN || type != "filter") return;
    inputChains.insert({family, table, name});
    // The first dropping chain answers at once, e.g. "nftables inet filter input: policy drop",
    // and the rule dump is skipped.
    if (policy == NF_DROP && !found)
      found = std::string("nftables ") + FamilyName(family) + " " + table + " " + name + ": policy drop";
  });
  // The rule dump runs only when the chain dump succeeded, nothing dropped, and at least one input
  // filter chain was seen.
  if (!asked || found || inputChains.empty()) return found;
  NftDump(NFT_MSG_GETRULE, [&](uint8_t family, const std::vector<Attribute>& attrs) {
    std::string table, chain;
    for (const auto& a : attrs) {
      if (a.type == NFTA_RULE_TABLE) table = AttrString(a.data);
      if (a.type == NFTA_RULE_CHAIN) chain = AttrString(a.data);
    }
    // Any rule in a recorded chain counts; the set holds only families FamilyName names, so it
    // returns non-null here.
    if (!found && inputChains.count({family, table, chain}))
      found = std::string("nftables ") + FamilyName(family) + " " + table + " " + chain + ": rules";
  });
  return found;
}

// The INPUT chain of legacy iptables' filter table holds rules when its entry point is not its
// policy rule.
std::optional<std::string> LegacyIptablesInputFilter() {
  auto tables = ReadWholeFile("/proc/net/ip_tables_names");
  // Without a filter table listed, no socket is opened.
  if (!tables || tables->find("filter") == std::string::npos) return std::nullopt;
  Fd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  if (fd.get() < 0) return std::nullopt;
  ipt_getinfo info{};
  std::strncpy(info.name, "filter", sizeof info.name - 1);
  socklen_t len = sizeof info;
  if (getsockopt(fd.get(), IPPROTO_IP, IPT_SO_GET_INFO, &info, &len) != 0) return std::nullopt;
  if (!(info.valid_hooks & (1u << NF_INET_LOCAL_IN))) return std::nullopt;
  // Equal offsets mean the first entry reached from the hook is the policy rule itself, so the
  // chain holds no rules.
  if (info.hook_entry[NF_INET_LOCAL_IN] == info.underflow[NF_INET_LOCAL_IN]) return std::nullopt;
  return "iptables filter INPUT: rules";
}

std::optional<std::string> FirewallService() {
  if (IsProcessRunning("firewalld")) return "firewalld";
  if (auto conf = ReadWholeFile("/etc/ufw/ufw.conf")) {
    std::istringstream in(*conf);
    // ufw counts only when a line of its configuration begins with ENABLED=yes, whereas firewalld
    // counts merely by running.
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("ENABLED=yes")) return "ufw";
  }
  return std::nullopt;
}

}  // namespace

// The first source that reports a filter wins, so a finding from nftables hides any from iptables
// or a firewall service.
std::optional<std::string> IncomingTrafficFilter() {
  if (auto f = NftablesInputFilter()) return f;
  if (auto f = LegacyIptablesInputFilter()) return f;
  return FirewallService();
}

std::optional<std::string> OnAccessAntivirus() {
  // Daemons that scan files as they are opened.
  for (const char* name : {"clamonacc", "wdavdaemon", "savd", "esets_daemon"})
    if (IsProcessRunning(name)) return std::string(name);
  return std::nullopt;
}

}  // namespace tessaly::platform
